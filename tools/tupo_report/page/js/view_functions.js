// The function tables: the merged one and one per thread, each with the
// details of the selected function (its figures, threads, callers and
// callees) beside the table on a wide window, below it on a narrower one.

function nameLink(viewId, fi, text) {
  return '<a class="fn" href="' + hrefOf(viewId, fi) + '" data-f="' + fi + '">' + esc(text) + "</a>";
}

function functionColumns(view) {
  const r = view.rows;
  const unit = cap.unit, d = cap.decimals;
  const cols = [{ title: "Calls", kind: "number", value: (i) => r.calls[i], text: (i) => String(r.calls[i]) }];
  if (cap.has_recursions && r.recursions)
    cols.push({ title: "Recursions", kind: "number", value: (i) => r.recursions[i], text: (i) => String(r.recursions[i]) });
  if (cap.has_self && unit && r.self)
    cols.push({ title: "Self " + unit, kind: "number", value: (i) => r.self[i], text: (i) => fixed(r.self[i], d) });
  if (cap.has_self && cap.counted && r.self) {
    const col = { title: "Self %", kind: "number", value: (i) => share(r.self[i]), text: (i) => percentText(share(r.self[i])), share: true };
    cols.push(col);
    cols.push({ title: "Cum %", kind: "number", value: col.value, cumulative: true, optional: true,
      tip: "The running sum of Self % down the rows as they are sorted and filtered" });
  }
  if (cap.has_hier && unit && r.hier)
    cols.push({ title: "Incl " + unit, kind: "number", value: (i) => r.hier[i], text: (i) => fixed(r.hier[i], d) });
  if (cap.has_hier && cap.counted && r.hier)
    cols.push({ title: "Incl %", kind: "number", value: (i) => share(r.hier[i]), text: (i) => percentText(share(r.hier[i])), share: true });
  if (cap.per_call && cap.has_self && r.self) {
    const tip = "per call, in " + (cap.per_call === "us" ? "microseconds" : "ticks");
    cols.push({ title: "Self " + cap.per_call + "/call", kind: "number", optional: true, tip: "Self time " + tip,
      value: (i) => perCall(r.self[i], r.calls[i]), text: (i) => perCallText(perCall(r.self[i], r.calls[i])) });
    if (cap.has_hier && r.hier) cols.push({ title: "Incl " + cap.per_call + "/call", kind: "number", optional: true, tip: "Inclusive time " + tip,
      value: (i) => perCall(r.hier[i], r.calls[i]), text: (i) => perCallText(perCall(r.hier[i], r.calls[i])) });
  }
  cols.push({ title: "Function", kind: "name", value: (i) => funcName(r.func[i]), nameOf: (i) => funcNameString(r.func[i]),
    hover: (i) => funcName(r.func[i]) + (funcWhere(r.func[i]) ? "  " + funcWhere(r.func[i]) : "") });
  cols.push({ title: "Module", kind: "text", value: (i) => funcModule(r.func[i]), text: (i) => funcModule(r.func[i]),
    hover: (i) => funcModule(r.func[i]), maxWidth: 200 });
  return cols;
}

function functionsView(view) {
  let table = null, details = null, layout = null;
  const r = view.rows;
  // The tab: which thread runs main, and each thread's share.
  const tab = esc(view.label) + (view.main ? ' <span class="tag">main</span>' : "") +
    (view.share !== null && view.share !== undefined ? ' <span class="tab-share">' + percentText(view.share) + " %</span>" : "");
  return {
    id: view.id, label: view.label, html: tab,
    show(state) {
      if (!table) {
        const pane = el("div", { class: "pane" });
        const facts = el("dl", { class: "figures" });
        for (const [k, v] of view.facts) facts.append(el("dt", { text: k }), el("dd", { text: v }));
        pane.appendChild(facts);
        const columns = functionColumns(view);
        let sortColumn = columns.findIndex((c) => cap.unit && c.title === "Self " + cap.unit);
        if (sortColumn < 0) sortColumn = columns.findIndex((c) => c.title === "Self %");
        if (sortColumn < 0) sortColumn = 0;
        details = el("aside", { class: "details", id: "details" });
        details.innerHTML = '<p class="empty">Click a function for its callers and callees.</p>';
        layout = el("div", { class: "layout" }, [pane, details]);
        main.replaceChildren(layout);
        table = new VirtualTable(pane, {
          count: r.func.length, columns, sortColumn, noun: "functions",
          key: (i) => String(r.func[i]),
          filterText: (i) => funcLabel(r.func[i]),
          onRowClick: (i) => { location.hash = hrefOf(view.id, r.func[i]); },
        });
        // The row maps and callee lists, made while nobody waits.
        setTimeout(() => { for (const v of cap.views) rowIndex(v); calleesOf(view, -1); table.reveal(null); table.draw(); }, 0);
      }
      if (main.firstChild !== layout) {
        main.replaceChildren(layout);
        table.draw(true);
      }
      if (state.f !== undefined && rowIndex(view).has(state.f)) {
        showDetails(view, state.f, details);
        table.reveal(String(state.f));
        // Where the details stand below the table, bring them into view.
        if (state.fromClick !== false) {
          const box = details.getBoundingClientRect();
          if (box.top > window.innerHeight - 80) details.scrollIntoView({ block: "start" });
        }
      } else table.draw();
    },
    resize() {
      if (table) table.draw(true);
      // The lists were made for the pane's old width: made again.
      if (details && details.dataset.f !== undefined) showDetails(view, Number(details.dataset.f), details);
    },
  };
}

function figureText(value, calls) {
  const unit = cap.unit, d = cap.decimals;
  const pc = cap.per_call === "us" ? " us" : " ticks";
  return (unit ? fixed(value, d) + " " + unit : "") + (cap.counted ? (unit ? ", " : "") + percentText(share(value)) + " %" : "") +
    (cap.per_call ? ", " + perCallText(perCall(value, calls)) + pc + " per call" : "");
}

function showDetails(view, fi, box) {
  const r = view.rows;
  const at = rowIndex(view).get(fi);
  const unit = cap.unit, d = cap.decimals;
  const parts = ['<h2 id="detail-name" title="' + esc(funcName(fi)) + '">' + breakable(funcName(fi)) + "</h2>"];
  parts.push('<div class="where">' + breakable([funcModule(fi), funcWhere(fi)].filter(Boolean).join("  ")) + "</div>");
  parts.push('<dl class="figures">');
  const fig = (k, v) => parts.push("<dt>" + esc(k) + "</dt><dd>" + esc(v) + "</dd>");
  fig("Calls", String(r.calls[at]));
  if (cap.has_recursions && r.recursions) fig("Recursions", String(r.recursions[at]));
  if (cap.has_self && r.self) fig("Self", figureText(r.self[at], r.calls[at]));
  if (cap.has_hier && r.hier) fig("Inclusive", figureText(r.hier[at], r.calls[at]));
  parts.push("</dl>");

  if (view.id === "all" && threadViews().length > 1) {
    const rows = [];
    for (const v of threadViews()) {
      const k = rowIndex(v).get(fi);
      if (k !== undefined) rows.push([v, k]);
    }
    parts.push('<h3>Threads</h3><table class="threads"><tr><th class="text">Thread</th><th>Calls</th>' +
      (cap.has_self && unit ? "<th>Self " + unit + "</th>" : "") + "</tr>");
    for (const [v, k] of rows)
      parts.push('<tr><td class="text"><a class="fn" href="' + hrefOf(v.id, fi) + '">' + esc(v.label) + "</a></td><td>" + v.rows.calls[k] + "</td>" +
        (cap.has_self && unit ? "<td>" + fixed(v.rows.self[k], d) + "</td>" : "") + "</tr>");
    parts.push("</table>");
  }
  parts.push('<div id="callers-box"></div><div id="callees-box"></div>');
  box.innerHTML = parts.join("");
  box.dataset.f = String(fi);
  // The lists' width, read once per window size: the details pane's,
  // less its padding.
  if (!box.listWidth || box.listWidthFor !== window.innerWidth) {
    box.listWidth = box.clientWidth - 24;
    box.listHeight = Math.max(180, Math.round(window.innerHeight * 0.3));
    box.listWidthFor = window.innerWidth;
  }
  detailLists(view, fi, box, r.hier ? r.hier[at] : null);
}

// Callers and callees: lists that draw only what is in view, each entry
// with the calls and the inclusive time along that arc.
function detailLists(view, fi, box, inclusive) {
  const d = cap.decimals;
  const timed = cap.arcs !== null && cap.arcs !== undefined;
  const exact = cap.arcs === "exact";
  const tip = exact ? "Inclusive time of the calls along this arc, from the call tree"
    : "Estimate: the callee's inclusive time shared over its callers by their calls (as gprof does); " +
      "tupo-report html --tree gives exact times";
  const RECURSIVE = "in outer call";
  // The bars: each arc's share of the selected function's inclusive time.
  const of = { name: funcName(fi), time: inclusive };
  function listColumns(what, rows, nameString, sitesOf) {
    const cols = [{
      title: what, kind: "name", value: (i) => S[nameString(rows[i])], nameOf: (i) => nameString(rows[i]),
      html: (i, shown) => (rows[i].func >= 0 ? nameLink(view.id, rows[i].func, shown) : esc(shown)),
      hover: (i) => S[nameString(rows[i])] + (sitesOf ? sitesOf(rows[i]) : ""),
    }];
    cols.push({ title: "Calls", kind: "number", value: (i) => rows[i].calls, text: (i) => String(rows[i].calls) });
    if (timed) {
      // The bar: the share of the inclusive time it is part of.
      cols.push({ title: "Incl " + cap.unit + (exact ? "" : " \u2248"), kind: "number", tip,
        value: (i) => (rows[i].recursive ? -1 : rows[i].time),
        text: (i) => (rows[i].recursive ? RECURSIVE : fixed(rows[i].time, d)),
        muted: (i) => rows[i].recursive,
        bar: (i) => (rows[i].recursive || !of.time || rows[i].time === null ? null : (rows[i].time * 100) / of.time),
        hover: (i) => {
          const e = rows[i];
          if (e.recursive) return "A call from inside a recursion: its time lies inside the outer call's";
          return !of.time || e.time === null ? "" : percentText((e.time * 100) / of.time) + " % of " + of.name + "'s inclusive time";
        } });
    }
    return cols;
  }
  // Callers: one per calling function, its call sites in the tooltip.
  const callerRows = callersOf(view, fi).map((c) => Object.assign({}, c, { nameString: c.func >= 0 ? funcNameString(c.func) : c.name }));
  const calleeRows = calleesOf(view, fi).map((c) => Object.assign({}, c, { nameString: funcNameString(c.func) }));
  const sortOn = timed ? 2 : 1;
  const callersBox = box.querySelector("#callers-box"), calleesBox = box.querySelector("#callees-box");
  callersBox.appendChild(el("h3", { text: "Callers" }));
  const lists = [];
  lists.push(new VirtualTable(callersBox, {
    count: callerRows.length, noun: "callers", short: true, id: "callers", sortColumn: sortOn,
    width: box.listWidth, height: box.listHeight, empty: "No call sites in the report.",
    columns: listColumns("Caller", callerRows, (e) => e.nameString, (e) => (e.sites.length ? "  (" + sitesText(e.sites) + ")" : "")),
    key: (i) => String(callerRows[i].func) + "|" + callerRows[i].nameString,
    filterText: (i) => (callerRows[i].func >= 0 ? funcLabel(callerRows[i].func) : S[callerRows[i].nameString]),
    onRowClick: (i) => { if (callerRows[i].func >= 0) location.hash = hrefOf(view.id, callerRows[i].func); },
  }));
  calleesBox.appendChild(el("h3", { text: "Callees" }));
  lists.push(new VirtualTable(calleesBox, {
    count: calleeRows.length, noun: "callees", short: true, id: "callees", sortColumn: sortOn,
    width: box.listWidth, height: box.listHeight, empty: "Calls no instrumented function.",
    columns: listColumns("Callee", calleeRows, (e) => e.nameString, null),
    key: (i) => String(calleeRows[i].func), filterText: (i) => funcLabel(calleeRows[i].func),
    onRowClick: (i) => { location.hash = hrefOf(view.id, calleeRows[i].func); },
  }));
  if (timed && !exact) box.appendChild(el("p", { class: "site", text: "\u2248 " + tip + "." }));
  box.lists = lists;
}

if (cap) for (const v of cap.views) addView(functionsView(v));
