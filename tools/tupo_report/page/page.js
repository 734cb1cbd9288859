"use strict";
// tupo-report's page: renders the profile held in #profile-data. Tables
// draw only the rows in view (plus a margin), so 100,000 rows cost no more
// to show than 100; sorting and filtering work on an index array.
(function () {
  const data = JSON.parse(document.getElementById("profile-data").textContent);
  const S = data.strings;
  const cap = data.cap || null;
  const poll = data.poll || null;

  function esc(text) {
    return String(text).replace(/[&<>"]/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;" })[c]);
  }
  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === "text") node.textContent = v;
      else if (k === "html") node.innerHTML = v;
      else node.setAttribute(k, v);
    }
    for (const child of children || []) node.appendChild(child);
    return node;
  }
  function fixed(value, decimals) {
    return value === null || value === undefined ? "-" : value.toFixed(decimals);
  }

  // --- functions of the call-attributed report -------------------------

  function funcName(fi) { return cap.funcs[fi][0]; }
  function funcModule(fi) { return S[cap.funcs[fi][1]]; }
  function funcLabel(fi) { const m = funcModule(fi); return m ? m + "!" + funcName(fi) : funcName(fi); }
  function funcWhere(fi) {
    const f = cap.funcs[fi];
    const file = S[f[2]];
    return file ? file + (f[3] ? ":" + f[3] : "") : "";
  }
  function share(value) {
    return value === null || !cap.counted ? null : (value * 100) / cap.counted;
  }
  function link(viewId, fi, text) {
    return '<a class="fn" href="#v=' + encodeURIComponent(viewId) + "&f=" + fi + '" data-f="' + fi + '">' + esc(text) + "</a>";
  }

  // Per view: row of each function, and the callees (callers turned round),
  // made when first needed.
  function rowIndex(view) {
    if (!view.byFunc) {
      view.byFunc = new Map();
      view.rows.forEach((row, i) => view.byFunc.set(row[0], i));
    }
    return view.byFunc;
  }
  function callees(view, fi) {
    if (!view.callees) {
      view.callees = new Map();
      for (const row of view.rows) {
        for (const site of row[5]) {
          if (site[0] < 0) continue;
          let m = view.callees.get(site[0]);
          if (!m) view.callees.set(site[0], (m = new Map()));
          m.set(row[0], (m.get(row[0]) || 0) + site[4]);
        }
      }
    }
    return view.callees.get(fi) || new Map();
  }

  // --- a table that draws only what is in view ---------------------------

  class VirtualTable {
    // columns: {title, text (left-aligned), value(row) for sorting,
    // cell(row) -> html, width, share}; filterText(row) -> lower-case text.
    constructor(host, options) {
      this.o = options;
      this.rows = options.rows;
      this.columns = options.columns;
      this.selectedKey = null;
      this.rowHeight = 24;
      this.filterTexts = this.rows.map((r) => options.filterText(r).toLowerCase());
      this.order = new Int32Array(this.rows.length);
      for (let i = 0; i < this.order.length; i++) this.order[i] = i;
      this.visible = this.order;

      const toolbar = el("div", { class: "toolbar" });
      if (options.title) toolbar.appendChild(el("span", { class: "title", text: options.title }));
      this.input = el("input", { type: "search", placeholder: "Filter by name", "aria-label": "Filter by name", class: "filter" });
      this.count = el("span", { class: "count" });
      toolbar.append(this.input, this.count);
      this.scroller = el("div", { class: "scroller" + (options.short ? " short" : "") });
      this.table = el("table", { class: "grid" });
      const colgroup = el("colgroup");
      const tr = el("tr");
      this.columns.forEach((c, k) => {
        colgroup.appendChild(el("col", c.width ? { style: "width:" + c.width } : {}));
        const th = el("th", { class: c.text ? "text" : "", scope: "col", "data-col": String(k), text: c.title });
        th.addEventListener("click", () => this.sortBy(k, true));
        tr.appendChild(th);
      });
      this.thead = el("thead", {}, [tr]);
      this.tbody = el("tbody");
      this.table.append(colgroup, this.thead, this.tbody);
      this.scroller.appendChild(this.table);
      host.append(toolbar, this.scroller);
      if (this.rows.length === 0) host.appendChild(el("div", { class: "empty", text: "No rows." }));

      this.input.addEventListener("input", () => this.setFilter(this.input.value));
      let pending = false;
      this.scroller.addEventListener("scroll", () => {
        if (pending) return;
        pending = true;
        requestAnimationFrame(() => { pending = false; this.draw(); });
      });
      this.tbody.addEventListener("click", (event) => {
        if (event.target.closest("a")) return;  // a link navigates by itself
        const tr = event.target.closest("tr.row");
        if (tr && options.onRowClick) options.onRowClick(this.rows[Number(tr.dataset.i)]);
      });
      this.sortColumn = -1;
      this.sortBy(options.sortColumn || 0, false);
    }

    sortBy(k, fromClick) {
      const column = this.columns[k];
      if (fromClick && this.sortColumn === k) this.descending = !this.descending;
      else this.descending = !column.text;  // numbers: largest first
      this.sortColumn = k;
      const rows = this.rows, dir = this.descending ? -1 : 1;
      const values = rows.map(column.value);
      const order = Array.from(this.order);
      order.sort((a, b) => {
        const x = values[a], y = values[b];
        // Missing values last in either direction.
        if (x === null || x === undefined) return y === null || y === undefined ? a - b : 1;
        if (y === null || y === undefined) return -1;
        if (x < y) return -dir;
        if (x > y) return dir;
        return a - b;
      });
      this.order = Int32Array.from(order);
      this.thead.querySelectorAll("th").forEach((th, i) => {
        if (i === k) th.setAttribute("aria-sort", this.descending ? "descending" : "ascending");
        else th.removeAttribute("aria-sort");
      });
      this.applyFilter();
    }

    setFilter(text) {
      this.input.value = text;
      this.applyFilter();
    }

    applyFilter() {
      const q = this.input.value.trim().toLowerCase();
      if (!q) this.visible = this.order;
      else {
        const texts = this.filterTexts, out = [];
        for (const i of this.order) if (texts[i].includes(q)) out.push(i);
        this.visible = Int32Array.from(out);
      }
      this.count.textContent = (q ? this.visible.length + " of " : "") + this.rows.length + " " + (this.o.noun || "rows");
      this.draw();
    }

    draw() {
      const h = this.rowHeight;
      const headHeight = this.thead.offsetHeight || 28;
      const top = Math.max(0, this.scroller.scrollTop - headHeight);
      const first = Math.max(0, Math.floor(top / h) - 10);
      const count = Math.ceil((this.scroller.clientHeight || 600) / h) + 20;
      const last = Math.min(this.visible.length, first + count);
      const parts = [];
      const span = this.columns.length;
      parts.push('<tr class="spacer"><td colspan="' + span + '" style="height:' + first * h + 'px"></td></tr>');
      for (let n = first; n < last; n++) {
        const i = this.visible[n], row = this.rows[i];
        const key = this.o.key(row);
        parts.push('<tr class="row' + (key === this.selectedKey ? " selected" : "") + '" data-i="' + i + '" data-key="' + esc(key) + '">');
        for (const c of this.columns) {
          const cls = (c.text ? "text" : "") + (c.share ? " share" : "");
          let style = "";
          if (c.share) {
            const v = c.value(row);
            if (v !== null && v !== undefined) style = ' style="background-size:' + Math.min(100, Math.max(0, v)).toFixed(1) + '% 60%"';
          }
          const html = c.cell(row);
          const title = c.text ? ' title="' + esc(c.plain ? c.plain(row) : "") + '"' : "";
          parts.push('<td class="' + cls + '"' + style + title + ">" + html + "</td>");
        }
        parts.push("</tr>");
      }
      parts.push('<tr class="spacer"><td colspan="' + span + '" style="height:' + (this.visible.length - last) * h + 'px"></td></tr>');
      this.tbody.innerHTML = parts.join("");
      // Rows are as high as the style makes them; measure once.
      const drawn = this.tbody.querySelector("tr.row");
      if (drawn && drawn.offsetHeight && drawn.offsetHeight !== this.rowHeight) {
        this.rowHeight = drawn.offsetHeight;
        this.draw();
      }
    }

    // Selects the row with this key and scrolls it into view; a filter
    // that hides it is cleared.
    reveal(key) {
      this.selectedKey = key;
      let at = this.visible.findIndex((i) => this.o.key(this.rows[i]) === key);
      if (at < 0 && this.input.value) {
        this.setFilter("");
        at = this.visible.findIndex((i) => this.o.key(this.rows[i]) === key);
      }
      if (at >= 0) {
        const headHeight = this.thead.offsetHeight || 28;
        const y = at * this.rowHeight;
        const view = this.scroller.clientHeight - headHeight;
        if (y < this.scroller.scrollTop || y + this.rowHeight > this.scroller.scrollTop + view)
          this.scroller.scrollTop = Math.max(0, y - view / 3);
      }
      this.draw();
    }
  }

  // --- the views ----------------------------------------------------------

  const main = document.getElementById("main");
  const views = [];  // {id, label, show()}
  let current = null;

  function capColumns(view) {
    const cols = [{ title: "Calls", value: (r) => r[1], cell: (r) => String(r[1]), width: "7em" }];
    if (cap.hasRecursions) cols.push({ title: "Recursions", value: (r) => r[2], cell: (r) => String(r[2]), width: "7em" });
    const unit = cap.unit, d = cap.decimals;
    if (cap.hasSelf && unit) cols.push({ title: "Self " + unit, value: (r) => r[3], cell: (r) => fixed(r[3], d), width: "7em" });
    if (cap.hasSelf && cap.counted) cols.push({ title: "Self %", value: (r) => share(r[3]), cell: (r) => fixed(share(r[3]), 1), width: "6em", share: true });
    if (cap.hasHier && unit) cols.push({ title: "Incl " + unit, value: (r) => r[4], cell: (r) => fixed(r[4], d), width: "7em" });
    if (cap.hasHier && cap.counted) cols.push({ title: "Incl %", value: (r) => share(r[4]), cell: (r) => fixed(share(r[4]), 1), width: "6em", share: true });
    cols.push({ title: "Function", text: true, value: (r) => funcName(r[0]), cell: (r) => esc(funcName(r[0])), plain: (r) => funcName(r[0]) + (funcWhere(r[0]) ? "  " + funcWhere(r[0]) : "") });
    cols.push({ title: "Module", text: true, value: (r) => funcModule(r[0]), cell: (r) => esc(funcModule(r[0])), plain: (r) => funcModule(r[0]), width: "8em" });
    return cols;
  }

  function capView(view) {
    let table = null, details = null;
    return {
      id: view.id, label: view.label,
      show(state) {
        if (!table) {
          const pane = el("div", { class: "pane" });
          const facts = el("dl", { class: "figures" });
          for (const [k, v] of view.facts) facts.append(el("dt", { text: k }), el("dd", { text: v }));
          pane.appendChild(facts);
          const columns = capColumns(view);
          let sortColumn = 0;
          columns.forEach((c, k) => { if (c.title.startsWith("Self ") && sortColumn === 0 && cap.unit) sortColumn = k; });
          if (!cap.unit && cap.hasSelf && cap.counted) columns.forEach((c, k) => { if (c.title === "Self %" && sortColumn === 0) sortColumn = k; });
          this.pane = pane;
          this.details = details = el("aside", { class: "details", id: "details" });
          details.innerHTML = '<p class="empty">Click a function for its callers and callees.</p>';
          table = new VirtualTable(pane, {
            rows: view.rows, columns, sortColumn, noun: "functions",
            key: (r) => String(r[0]),
            filterText: (r) => funcLabel(r[0]),
            onRowClick: (r) => { location.hash = "#v=" + encodeURIComponent(view.id) + "&f=" + r[0]; },
          });
          this.table = table;
        }
        main.replaceChildren(this.pane, this.details);
        table.draw();
        if (state.f !== undefined && rowIndex(view).has(state.f)) {
          showDetails(view, state.f, details);
          table.reveal(String(state.f));
        }
      },
    };
  }

  function showDetails(view, fi, box) {
    const row = view.rows[rowIndex(view).get(fi)];
    const unit = cap.unit, d = cap.decimals;
    const parts = ['<h2 id="detail-name">' + esc(funcName(fi)) + "</h2>"];
    parts.push('<div class="where">' + esc([funcModule(fi), funcWhere(fi)].filter(Boolean).join("  ")) + "</div>");
    parts.push('<dl class="figures">');
    const fig = (k, v) => parts.push("<dt>" + esc(k) + "</dt><dd>" + esc(v) + "</dd>");
    fig("Calls", String(row[1]));
    if (cap.hasRecursions) fig("Recursions", String(row[2]));
    if (cap.hasSelf) fig("Self", (unit ? fixed(row[3], d) + " " + unit : "") + (cap.counted ? (unit ? ", " : "") + fixed(share(row[3]), 1) + " %" : ""));
    if (cap.hasHier) fig("Inclusive", (unit ? fixed(row[4], d) + " " + unit : "") + (cap.counted ? (unit ? ", " : "") + fixed(share(row[4]), 1) + " %" : ""));
    parts.push("</dl>");

    if (view.id === "all" && cap.views.length > 2) {
      const threads = [];
      for (const v of cap.views.slice(1)) {
        const at = rowIndex(v).get(fi);
        if (at !== undefined) threads.push([v, v.rows[at]]);
      }
      parts.push("<h3>Threads</h3><table><tr><th class=\"text\">Thread</th><th>Calls</th>" +
        (cap.hasSelf && unit ? "<th>Self " + unit + "</th>" : "") + "</tr>");
      for (const [v, r] of threads)
        parts.push('<tr><td class="text">' + link(v.id, fi, v.label) + "</td><td>" + r[1] + "</td>" +
          (cap.hasSelf && unit ? "<td>" + fixed(r[3], d) + "</td>" : "") + "</tr>");
      parts.push("</table>");
    }

    const sites = row[5].slice().sort((a, b) => b[4] - a[4]);
    parts.push('<h3>Callers</h3><table id="callers"><tr><th class="text">Caller</th><th>Calls</th></tr>');
    if (!sites.length) parts.push('<tr><td class="text empty" colspan="2">No call sites in the report.</td></tr>');
    for (const site of sites) {
      const file = S[site[2]], where = file ? file + (site[3] ? ":" + site[3] : "") : "";
      const name = site[0] >= 0 ? link(view.id, site[0], funcName(site[0])) : esc(site[1]);
      const at = site[0] >= 0 ? esc(site[1].slice(funcName(site[0]).length)) : "";
      parts.push('<tr><td class="text">' + name + ' <span class="site">' + at + (where ? " " + esc(where) : "") +
        "</span></td><td>" + site[4] + "</td></tr>");
    }
    parts.push("</table>");

    const out = Array.from(callees(view, fi).entries()).sort((a, b) => b[1] - a[1]);
    parts.push('<h3>Callees</h3><table id="callees"><tr><th class="text">Callee</th><th>Calls</th></tr>');
    if (!out.length) parts.push('<tr><td class="text empty" colspan="2">Calls no instrumented function.</td></tr>');
    for (const [callee, n] of out)
      parts.push('<tr><td class="text">' + link(view.id, callee, funcName(callee)) + "</td><td>" + n + "</td></tr>");
    parts.push("</table>");
    box.innerHTML = parts.join("");
    box.dataset.f = String(fi);
  }

  function pollView() {
    let built = null;
    return {
      id: "poll", label: "Polling",
      show() {
        if (!built) {
          built = el("div", { class: "column" });
          const total = poll.total;
          const pct = (h) => (total ? (h * 100) / total : null);
          const fpane = el("div", { class: "pane", id: "poll-functions" });
          built.appendChild(fpane);
          new VirtualTable(fpane, {
            title: "Hottest functions", rows: poll.functions, noun: "functions", short: true,
            key: (r) => r[0], filterText: (r) => r[0],
            columns: [
              { title: "Hits", value: (r) => r[1], cell: (r) => String(r[1]), width: "6em" },
              { title: "Share %", value: (r) => pct(r[1]), cell: (r) => fixed(pct(r[1]), 1), width: "6em", share: true },
              { title: "Addresses", value: (r) => r[2], cell: (r) => String(r[2]), width: "7em" },
              { title: "Function", text: true, value: (r) => r[0], plain: (r) => r[0],
                cell: (r) => (r[3] >= 0 ? link("all", r[3], r[0]) : esc(r[0])) },
            ],
          });
          if (poll.hasLines) {
            const lpane = el("div", { class: "pane", id: "poll-lines" });
            built.appendChild(lpane);
            new VirtualTable(lpane, {
              title: "Hottest source lines", rows: poll.lines, noun: "lines", short: true,
              key: (r) => r[0], filterText: (r) => r[0] + " " + r[3],
              columns: [
                { title: "Hits", value: (r) => r[1], cell: (r) => String(r[1]), width: "6em" },
                { title: "Share %", value: (r) => pct(r[1]), cell: (r) => fixed(pct(r[1]), 1), width: "6em", share: true },
                { title: "Addresses", value: (r) => r[2], cell: (r) => String(r[2]), width: "7em" },
                { title: "Source line", text: true, value: (r) => r[0], cell: (r) => esc(r[0]), plain: (r) => r[0] },
                { title: "Functions", text: true, value: (r) => r[3], cell: (r) => esc(r[3]), plain: (r) => r[3], width: "30%" },
              ],
            });
          }
        }
        main.replaceChildren(built);
      },
    };
  }

  // --- header, tabs, navigation ------------------------------------------

  const facts = document.getElementById("facts");
  if (data.files.length) facts.appendChild(el("div", {}, [el("dt", { text: "Files" }), el("dd", { text: data.files.join(", ") })]));
  for (const [k, v] of data.facts) facts.appendChild(el("div", {}, [el("dt", { text: k }), el("dd", { text: v })]));
  const notes = document.getElementById("notes");
  for (const n of data.notes) notes.appendChild(el("li", { text: n }));

  if (cap) {
    for (const v of cap.views) if (v.rowsOf) v.rows = cap.views.find((x) => x.id === v.rowsOf).rows;
    for (const v of cap.views) views.push(capView(v));
  }
  if (poll) views.push(pollView());
  const nav = document.getElementById("views");
  for (const v of views) {
    const b = el("button", { type: "button", role: "tab", "data-view": v.id, text: v.label });
    b.addEventListener("click", () => { location.hash = "#v=" + encodeURIComponent(v.id); });
    nav.appendChild(b);
  }

  function parseHash() {
    const state = {};
    for (const part of location.hash.replace(/^#/, "").split("&")) {
      const [k, v] = part.split("=");
      if (k === "v") state.v = decodeURIComponent(v || "");
      if (k === "f" && /^\d+$/.test(v || "")) state.f = Number(v);
    }
    return state;
  }

  function navigate() {
    const state = parseHash();
    const view = views.find((v) => v.id === state.v) || views[0];
    if (!view) return;
    current = view;
    nav.querySelectorAll("button").forEach((b) => b.setAttribute("aria-selected", String(b.dataset.view === view.id)));
    view.show(state);
  }

  window.addEventListener("hashchange", navigate);
  navigate();
  window.addEventListener("resize", () => { if (current && current.table) current.table.draw(); });
  document.body.dataset.ready = "1";
  window.tupoReadyAt = performance.now();
})();
