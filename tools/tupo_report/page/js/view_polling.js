// The polling report: the hottest functions and source lines.

function pollingView() {
  let built = null;
  return {
    id: "poll", label: "Polling",
    show() {
      if (!built) {
        built = el("div", { class: "column" });
        main.replaceChildren(built);
        const total = poll.total;
        const pct = (h) => (total ? (h * 100) / total : null);
        const f = poll.functions;
        const fpane = el("div", { class: "pane", id: "poll-functions" });
        built.appendChild(fpane);
        const counts = (rows) => [
          { title: "Hits", kind: "number", value: (i) => rows.hits[i], text: (i) => String(rows.hits[i]) },
          { title: "Share %", kind: "number", value: (i) => pct(rows.hits[i]), text: (i) => percentText(pct(rows.hits[i])), share: true },
          { title: "Addresses", kind: "number", value: (i) => rows.addresses[i], text: (i) => String(rows.addresses[i]) },
        ];
        this.tables = [new VirtualTable(fpane, {
          title: "Hottest functions", count: f.label.length, noun: "functions", short: true,
          key: (i) => S[f.label[i]], filterText: (i) => S[f.label[i]],
          columns: counts(f).concat([
            { title: "Function", kind: "name", value: (i) => S[f.label[i]], nameOf: (i) => f.label[i], hover: (i) => S[f.label[i]],
              html: (i, shown) => (f.func[i] >= 0 ? nameLink("all", f.func[i], shown) : esc(shown)) },
          ]),
        })];
        if (poll.has_lines) {
          const l = poll.lines;
          const lpane = el("div", { class: "pane", id: "poll-lines" });
          built.appendChild(lpane);
          // The source line's place is shortened in its middle: its file
          // and line number stay in view.
          this.tables.push(new VirtualTable(lpane, {
            title: "Hottest source lines", count: l.label.length, noun: "lines", short: true,
            key: (i) => S[l.label[i]], filterText: (i) => S[l.label[i]] + " " + S[l.functions[i]],
            columns: counts(l).concat([
              { title: "Source line", kind: "name", value: (i) => S[l.label[i]], nameOf: (i) => l.label[i], hover: (i) => S[l.label[i]] },
              { title: "Functions", kind: "text", value: (i) => S[l.functions[i]], text: (i) => S[l.functions[i]],
                hover: (i) => S[l.functions[i]], maxWidth: 300, optional: true },
            ]),
          }));
        }
      }
      if (main.firstChild !== built) {
        main.replaceChildren(built);
        this.tables.forEach((t) => t.draw(true));
      }
    },
    resize() { if (this.tables) this.tables.forEach((t) => t.draw(true)); },
  };
}

if (poll) addView(pollingView());
