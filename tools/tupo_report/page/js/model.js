// The call-attributed report as the views read it: functions, the rows of
// each view, and each function's callers and callees. Every figure comes
// from the payload as tupo-report computed it (the time through a caller
// included); what is done here is look-up, and adding up the threads for
// the merged view.

function funcName(fi) { return S[cap.funcs.name[fi]]; }
function funcNameString(fi) { return cap.funcs.name[fi]; }
function funcModule(fi) { return S[cap.funcs.module[fi]]; }
function funcLabel(fi) { const m = funcModule(fi); return m ? m + "!" + funcName(fi) : funcName(fi); }
function funcWhere(fi) {
  const file = S[cap.funcs.file[fi]], line = cap.funcs.line[fi];
  return file ? file + (line ? ":" + line : "") : "";
}
function share(value) {
  return value === null || value === undefined || !cap.counted ? null : (value * 100) / cap.counted;
}
// Per call, in microseconds (or ticks): the tables' unit is ms.
function perCall(value, calls) {
  if (value === null || value === undefined || !calls) return null;
  return (cap.unit === "ms" ? value * 1000 : value) / calls;
}
function hrefOf(viewId, fi) { return "#v=" + encodeURIComponent(viewId) + "&f=" + fi; }

// The views' rows: a view of a report of one thread shares the merged one's.
if (cap) {
  for (const v of cap.views) if (v.rows_of) v.rows = cap.views.find((x) => x.id === v.rows_of).rows;
}
const threadViews = () => (cap.views.length > 1 ? cap.views.slice(1).filter((v) => !v.rows_of) : []);

// Per view: the row of each function, made when first needed.
function rowIndex(view) {
  if (!view.byFunc) {
    view.byFunc = new Map();
    view.rows.func.forEach((fi, i) => view.byFunc.set(fi, i));
  }
  return view.byFunc;
}

// A function's callers in a view: {func (-1: no row), name (its string
// where it has no row), calls, time, recursive, sites [{text, calls}]};
// in the merged view of several threads, those of its threads added up
// (one entry per caller, one per call site).
function callersOf(view, fi) {
  const at = rowIndex(view).get(fi);
  if (at === undefined) return [];
  const c = view.rows.callers;
  if (c) {
    const out = [];
    for (let j = c.start[at]; j < c.start[at + 1]; j++) {
      const sites = [];
      for (let k = c.sites_start[j]; k < c.sites_start[j + 1]; k++) sites.push({ text: c.sites.text[k], calls: c.sites.calls[k] });
      out.push({ func: c.func[j], name: c.name[j], calls: c.calls[j], time: c.time[j], recursive: !!c.recursive[j], sites });
    }
    return out;
  }
  const merged = new Map();
  for (const v of threadViews()) {
    for (const e of callersOf(v, fi)) {
      const key = e.func >= 0 ? "f" + e.func : "n" + e.name;
      const m = merged.get(key);
      if (!m) { merged.set(key, Object.assign({}, e, { sites: e.sites.map((s) => Object.assign({}, s)) })); continue; }
      m.calls += e.calls;
      if (e.time !== null) m.time = (m.time || 0) + e.time;
      m.recursive = m.recursive && e.recursive;
      for (const s of e.sites) {
        const same = m.sites.find((x) => x.text === s.text);
        if (same) same.calls += s.calls;
        else m.sites.push(Object.assign({}, s));
      }
    }
  }
  return Array.from(merged.values());
}

// A function's callees in a view: {func, calls, time, recursive}, made for
// all functions of the view at once, the first time one is asked for.
function calleesOf(view, fi) {
  if (!view.callees) {
    view.callees = new Map();
    const add = (caller, entry) => {
      let list = view.callees.get(caller);
      if (!list) view.callees.set(caller, (list = []));
      list.push(entry);
    };
    if (!view.rows.callers) {
      // Merged: the threads' callees, added up per callee.
      const sums = new Map();
      for (const v of threadViews()) {
        calleesOf(v, -1);
        for (const [caller, list] of v.callees) {
          for (const e of list) {
            const key = caller + ":" + e.func;
            const m = sums.get(key);
            if (!m) { const x = Object.assign({}, e); sums.set(key, x); add(caller, x); }
            else {
              m.calls += e.calls;
              if (e.time !== null) m.time = (m.time || 0) + e.time;
              m.recursive = m.recursive && e.recursive;
            }
          }
        }
      }
    } else {
      const c = view.rows.callers;
      view.rows.func.forEach((callee, i) => {
        for (let j = c.start[i]; j < c.start[i + 1]; j++) {
          if (c.func[j] >= 0) add(c.func[j], { func: callee, calls: c.calls[j], time: c.time[j], recursive: !!c.recursive[j] });
        }
      });
    }
  }
  return view.callees.get(fi) || [];
}

function sitesText(sites) {
  return sites.map((s) => (S[s.text] ? S[s.text] + " " : "") + "\u00d7" + s.calls).join("; ");
}
