"use strict";
// tupo-report's page: renders the profile held in #profile-data. Tables
// and lists draw only the rows in view (plus a margin), so 100,000 rows
// cost no more to show than 100; sorting and filtering work on an index
// array. Names too long for their cell are shortened to fit (shortName).
(function () {
  const data = JSON.parse(document.getElementById("profile-data").textContent);
  const S = data.strings;
  const cap = data.cap || null;
  const poll = data.poll || null;
  const ELLIPSIS = "\u2026";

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
  function perCallText(value) {
    if (value === null || value === undefined) return "-";
    const a = Math.abs(value);
    return value.toFixed(a < 10 ? 2 : a < 1000 ? 1 : 0);
  }

  // --- names: shortened where they say least (as tupo_report/names.py) ---

  const OPERATOR_CHARS = "<>=!+-*/%^&|~[]";
  function groups(name) {
    const angle = [], paren = [], stack = [];
    let i = 0;
    const n = name.length;
    while (i < n) {
      const c = name[i];
      if (c === "o" && name.startsWith("operator", i) && (i === 0 || !/[A-Za-z0-9_]/.test(name[i - 1]))) {
        let j = i + 8;
        while (j < n && name[j] === " ") j++;
        let k = j;
        if (name.startsWith("()", j) || name.startsWith("[]", j)) k = j + 2;
        else while (k < n && OPERATOR_CHARS.includes(name[k])) k++;
        if (k > j) { i = k; continue; }
      }
      if (c === "<" || c === "(") stack.push([c, i]);
      else if (c === ">" || c === ")") {
        const want = c === ">" ? "<" : "(";
        if (stack.length && stack[stack.length - 1][0] === want) {
          const start = stack.pop()[1];
          let depth = 0;
          for (const s of stack) if (s[0] === want) depth++;
          (want === "<" ? angle : paren).push([start, i, depth]);
        }
      }
      i++;
    }
    return [angle, paren];
  }
  function collapse(name, spans) {
    spans = spans.filter((g) => g[1] > g[0] + 1).sort((a, b) => a[0] - b[0]);
    let out = "", at = 0;
    for (const [s, e] of spans) {
      if (s < at) continue;
      if (name.slice(s + 1, e) === ELLIPSIS || name.startsWith("(anonymous", s)) continue;
      out += name.slice(at, s + 1) + ELLIPSIS;
      at = e;
    }
    return out + name.slice(at);
  }
  const stageCache = new Map();
  function stages(name) {
    let st = stageCache.get(name);
    if (st) return st;
    const out = [name];
    let [angle] = groups(name);
    const nested = angle.filter((g) => g[2] >= 1);
    if (nested.length) out.push(collapse(name, nested));
    let current = out[out.length - 1];
    [angle] = groups(current);
    if (angle.length) out.push(collapse(current, angle));
    current = out[out.length - 1];
    const paren = groups(current)[1];
    if (paren.length) out.push(collapse(current, paren));
    st = [out[0]];
    for (const s of out.slice(1)) if (s !== st[st.length - 1]) st.push(s);
    stageCache.set(name, st);
    return st;
  }
  function cutMiddle(text, limit, keep) {
    if (text.length <= limit) return text;
    if (limit < 3) return text.slice(0, limit);
    let room = limit - 1, head = Math.floor(room * 2 / 5), tail = room - head;
    if (keep !== undefined && keep >= head && keep < text.length - tail && limit >= 9) {
      room = limit - 2;
      head = Math.max(1, Math.floor(room / 5));
      tail = Math.max(1, Math.floor(room * 2 / 5));
      const win = room - head - tail;
      const start = Math.max(head, Math.min(keep - Math.floor(win / 2), text.length - tail - win));
      return join(text.slice(0, head), text.slice(start, start + win), text.slice(text.length - tail));
    }
    return join(text.slice(0, head), text.slice(text.length - tail));
  }
  // Pieces of a name with an ellipsis between each two; where a piece
  // ends or begins with one already, one is enough.
  function join(...pieces) {
    let out = pieces[0];
    for (const p of pieces.slice(1)) {
      out = out.endsWith(ELLIPSIS) || p.startsWith(ELLIPSIS) ? out + p : out + ELLIPSIS + p;
    }
    return out;
  }

  // Text widths in the font of the tables, measured once per text.
  const measure = (function () {
    const ctx = document.createElement("canvas").getContext("2d");
    let font = null;
    const caches = new Map();   // font -> text -> width
    return function (text, cssFont) {
      let cache = caches.get(cssFont);
      if (!cache) caches.set(cssFont, (cache = new Map()));
      let w = cache.get(text);
      if (w === undefined) {
        if (font !== cssFont) { ctx.font = cssFont; font = cssFont; }
        w = ctx.measureText(text).width;
        cache.set(text, w);
      }
      return w;
    };
  })();

  // The longest cut of text (cutMiddle) that fits width pixels: from the
  // length the text's average character width gives, a step or two.
  function fitCut(text, width, font, keep) {
    const whole = measure(text, font);
    if (whole <= width) return text;
    let n = Math.max(1, Math.min(text.length - 1, Math.floor((text.length * width) / whole)));
    let t = cutMiddle(text, n, keep);
    if (measure(t, font) <= width) {
      for (;;) {
        const longer = cutMiddle(text, n + 1, keep);
        if (n + 1 >= text.length || measure(longer, font) > width) return t;
        t = longer;
        n++;
      }
    }
    while (n > 1) {
      n--;
      t = cutMiddle(text, n, keep);
      if (measure(t, font) <= width) return t;
    }
    return t;
  }
  // One name in width pixels: the first stage that fits, else the last
  // stage cut in the middle; level picks a less shortened stage.
  function shortName(name, width, font, level) {
    const st = stages(name);
    if (level === undefined) {
      for (const s of st) if (measure(s, font) <= width) return s;
      return fitCut(st[st.length - 1], width, font);
    }
    const s = st[Math.min(level, st.length - 1)];
    return measure(s, font) <= width ? s : fitCut(s, width, font);
  }
  function firstDifference(a, b) {
    const n = Math.min(a.length, b.length);
    for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
    return n;
  }
  // Names shown together in width pixels, different names reading apart.
  function shortNames(names, width, font) {
    const chosen = new Map(), level = new Map();
    for (const full of new Set(names)) {
      const st = stages(full);
      let l = st.findIndex((s) => measure(s, font) <= width);
      level.set(full, l < 0 ? st.length - 1 : l);
      chosen.set(full, shortName(full, width, font));
    }
    for (let round = 0; round < 8; round++) {
      const byText = new Map();
      for (const [full, text] of chosen) {
        if (!byText.has(text)) byText.set(text, []);
        byText.get(text).push(full);
      }
      let clash = false;
      for (const group of byText.values()) {
        if (group.length < 2) continue;
        clash = true;
        for (const full of group) {
          const l = level.get(full);
          if (l > 0) {
            level.set(full, l - 1);
            chosen.set(full, shortName(full, width, font, l - 1));
          } else {
            let keep = full.length;
            for (const o of group) if (o !== full) keep = Math.min(keep, firstDifference(full, o));
            chosen.set(full, fitCut(full, width, font, keep));
          }
        }
      }
      if (!clash) break;
    }
    return names.map((n) => chosen.get(n));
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
    return value === null || value === undefined || !cap.counted ? null : (value * 100) / cap.counted;
  }
  // Per call, in microseconds (or ticks): the table's unit is ms.
  function perCall(value, calls) {
    if (value === null || value === undefined || !calls) return null;
    return (cap.unit === "ms" ? value * 1000 : value) / calls;
  }
  function hrefOf(viewId, fi) { return "#v=" + encodeURIComponent(viewId) + "&f=" + fi; }

  // Per view: row of each function, and the callees (callers turned
  // round), made when first needed.
  function rowIndex(view) {
    if (!view.byFunc) {
      view.byFunc = new Map();
      view.rows.forEach((row, i) => view.byFunc.set(row[0], i));
    }
    return view.byFunc;
  }
  const threadViews = () => (cap.views.length > 1 ? cap.views.slice(1).filter((v) => !v.rowsOf) : []);
  // A caller's name where it has no row of its own.
  function callerText(g) { return g[0] >= 0 ? funcName(g[0]) : (g[2] ? g[2] + "!" + g[1] : g[1]); }
  function callerKey(g) { return g[0] >= 0 ? "f" + g[0] : "n" + g[2] + "!" + g[1]; }
  // The time through each caller of a row: exact from the call tree, or
  // the estimate (the row's inclusive time shared over its callers by
  // calls, callers inside its own cycle of calls left out), or null.
  function arcTimes(view, row) {
    const groups = row[5];
    if (!cap.arcs) return groups.map(() => null);
    if (cap.arcs === "exact") return groups.map((g) => (g[5] === undefined ? null : g[5]));
    const idx = rowIndex(view), me = row[6];
    let inside = groups.map((g) => {
      if (g[0] < 0) return false;
      const at = idx.get(g[0]);
      return at !== undefined && view.rows[at][6] === me;
    });
    if (inside.every((x) => x)) inside = groups.map((g) => g[0] === row[0]);
    let total = 0;
    groups.forEach((g, i) => { if (!inside[i]) total += g[3]; });
    return groups.map((g, i) => (inside[i] || !total || row[4] === null ? 0 : (row[4] * g[3]) / total));
  }
  // A function's callers in a view: [caller, calls, time, name, sites];
  // in the merged view of several threads, those of its threads merged.
  function callersOf(view, fi) {
    const at = rowIndex(view).get(fi);
    if (at === undefined) return [];
    const row = view.rows[at];
    if (row[5] !== null) {
      const times = arcTimes(view, row);
      return row[5].map((g, i) => [g[0], g[3], times[i], callerText(g), g[4]]);
    }
    const merged = new Map();
    for (const v of threadViews()) {
      for (const c of callersOf(v, fi)) {
        const key = c[0] >= 0 ? "f" + c[0] : "n" + c[3];
        const m = merged.get(key);
        if (!m) merged.set(key, [c[0], c[1], c[2], c[3], c[4].slice()]);
        else {
          m[1] += c[1];
          if (c[2] !== null) m[2] = (m[2] || 0) + c[2];
          m[4].push(...c[4]);
        }
      }
    }
    return Array.from(merged.values());
  }
  // A function's callees in a view: [callee, calls, time].
  function calleesOf(view, fi) {
    if (!view.callees) {
      view.callees = new Map();
      const add = (caller, entry) => {
        let list = view.callees.get(caller);
        if (!list) view.callees.set(caller, (list = []));
        list.push(entry);
      };
      if (view.rows.length && view.rows[0][5] === null) {
        // Merged: the threads' callees, summed per callee.
        const sums = new Map();
        for (const v of threadViews()) {
          calleesOf(v, -1);
          for (const [caller, list] of v.callees) {
            for (const [callee, calls, time] of list) {
              const key = caller + ":" + callee;
              const m = sums.get(key);
              if (!m) { const e = [callee, calls, time]; sums.set(key, e); add(caller, e); }
              else { m[1] += calls; if (time !== null) m[2] = (m[2] || 0) + time; }
            }
          }
        }
      } else {
        for (const row of view.rows) {
          const times = arcTimes(view, row);
          row[5].forEach((g, i) => { if (g[0] >= 0) add(g[0], [row[0], g[3], times[i]]); });
        }
      }
    }
    return view.callees.get(fi) || [];
  }
  function sitesText(sites) {
    const files = cap.siteFiles;
    return sites.map((s) => (s[0] ? s[0].replace(" + ", "+") + " " : "") + (files[s[1]] ? files[s[1]] + (s[2] ? ":" + s[2] : "") : "") + " \u00d7" + s[3]).join("; ");
  }

  // --- a table that draws only what is in view ---------------------------

  class VirtualTable {
    // columns: {title, text (left-aligned), value(row) for sorting,
    // cell(row) -> html, width (px), share, name (the column whose names
    // are shortened to fit: nameOf(row) gives the whole name), cumulative
    // (a running sum of value down the rows shown, not sortable),
    // optional (dropped when the table is narrow), tip}.
    constructor(host, options) {
      this.o = options;
      this.rows = options.rows;
      this.allColumns = options.columns;
      this.selectedKey = null;
      this.rowHeight = 24;
      this.filterTexts = null;
      this.order = new Int32Array(this.rows.length);
      for (let i = 0; i < this.order.length; i++) this.order[i] = i;
      this.visible = this.order;

      const toolbar = el("div", { class: "toolbar" });
      if (options.title) toolbar.appendChild(el("span", { class: "title", text: options.title }));
      this.input = el("input", { type: "search", placeholder: "Filter by name", "aria-label": "Filter by name", class: "filter" });
      this.count = el("span", { class: "count" });
      toolbar.append(this.input, this.count);
      if (options.note) toolbar.appendChild(el("span", { class: "note", text: options.note }));
      this.scroller = el("div", { class: "scroller" + (options.short ? " short" : "") });
      if (options.id) this.scroller.id = options.id;
      this.table = el("table", { class: "grid" });
      this.colgroup = el("colgroup");
      this.thead = el("thead");
      this.tbody = el("tbody");
      this.table.append(this.colgroup, this.thead, this.tbody);
      this.scroller.appendChild(this.table);
      host.append(toolbar, this.scroller);
      if (this.rows.length === 0) host.appendChild(el("div", { class: "empty", text: options.empty || "No rows." }));

      this.input.addEventListener("input", () => this.setFilter(this.input.value));
      let pending = false;
      this.top = 0;
      this.scroller.addEventListener("scroll", () => {
        this.top = this.scroller.scrollTop;
        // The scroll that reveal() made itself: drawn already.
        if (this.top === this.drawnFor) return;
        if (pending) return;
        pending = true;
        requestAnimationFrame(() => { pending = false; this.draw(); });
      });
      this.tbody.addEventListener("click", (event) => {
        if (event.target.closest("a")) return;  // a link navigates by itself
        const tr = event.target.closest("tr.row");
        if (tr && options.onRowClick) options.onRowClick(this.rows[Number(tr.dataset.i)]);
      });
      this.columns = null;
      this.sortColumn = null;
      this.layout();
      const first = options.sortColumn === undefined ? this.allColumns[0] : this.allColumns[options.sortColumn];
      this.sortBy(first, false);
    }

    // The columns the table's width has room for, and their headings.
    layout() {
      // A list whose width its maker knows reads nothing from the page: a
      // read here would lay the whole page out in the middle of building it.
      const known = this.o.width;
      const width = known || this.scroller.clientWidth || 1000;
      if (!known) this.viewHeight = this.scroller.clientHeight;
      const cols = this.allColumns.filter((c) => !c.optional || width >= c.optional);
      if (this.columns && cols.length === this.columns.length && width === this.width) return false;
      this.width = width;
      this.nameWidth = null;
      this.headHeight = null;
      if (this.columns && cols.length === this.columns.length) return true;
      this.columns = cols;
      this.colgroup.replaceChildren();
      const tr = el("tr");
      for (const c of cols) {
        this.colgroup.appendChild(el("col", c.width ? { style: "width:" + c.width + "px" } : {}));
        const th = el("th", { class: (c.text ? "text" : "") + (c.cumulative ? " nosort" : ""), scope: "col", text: c.title });
        if (c.tip) th.title = c.tip;
        if (!c.cumulative) th.addEventListener("click", () => this.sortBy(c, true));
        if (c === this.sortColumn) th.setAttribute("aria-sort", this.descending ? "descending" : "ascending");
        tr.appendChild(th);
      }
      this.thead.replaceChildren(tr);
      if (known) {
        // Rows and headings as the style makes them; the name column takes
        // what the others leave (less a scroll bar's room).
        this.headHeight = 28;
        this.measured = true;
        const others = cols.reduce((sum, c) => sum + (c.name ? 0 : c.width || 0), 0);
        this.nameWidth = this.o.nameWidth || width - others - 16 - 19;
        this.viewHeight = this.o.height || 240;
      }
      return true;
    }

    sortBy(column, fromClick) {
      if (fromClick && this.sortColumn === column) this.descending = !this.descending;
      else this.descending = !column.text;  // numbers: largest first
      this.sortColumn = column;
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
        if (this.columns[i] === column) th.setAttribute("aria-sort", this.descending ? "descending" : "ascending");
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
        if (!this.filterTexts) this.filterTexts = this.rows.map((r) => this.o.filterText(r).toLowerCase());
        const texts = this.filterTexts, out = [];
        for (const i of this.order) if (texts[i].includes(q)) out.push(i);
        this.visible = Int32Array.from(out);
      }
      this.cumulative = null;
      const noun = this.o.noun || "rows";
      this.count.textContent = (q ? this.visible.length + " of " : "") + this.rows.length + " " +
        (this.rows.length === 1 && noun.endsWith("s") ? noun.slice(0, -1) : noun);
      this.draw();
    }

    // Running sums down the rows shown, for a cumulative column.
    sums(column) {
      if (!this.cumulative) {
        const sums = new Float64Array(this.visible.length);
        let total = 0;
        for (let n = 0; n < this.visible.length; n++) {
          const v = column.value(this.rows[this.visible[n]]);
          total += v || 0;
          sums[n] = total;
        }
        this.cumulative = sums;
      }
      return this.cumulative;
    }

    // Draws the rows in view; relayout: the window's size may have changed.
    draw(relayout) {
      if (relayout && this.layout()) this.cumulative = null;
      const h = this.rowHeight;
      if (!this.headHeight) this.headHeight = this.thead.offsetHeight || 28;
      const headHeight = this.headHeight;
      this.drawnFor = this.top;
      const top = Math.max(0, this.top - headHeight);
      // A few rows beyond the view on either side, for the next scroll.
      const first = Math.max(0, Math.floor(top / h) - 4);
      const count = Math.ceil((this.viewHeight || 600) / h) + 8;
      const last = Math.min(this.visible.length, first + count);
      const span = this.columns.length;
      // Shortened names for the rows drawn, to the name column's width.
      let names = null, nameColumn = null;
      const k = this.columns.findIndex((c) => c.name);
      if (k >= 0) {
        nameColumn = this.columns[k];
        if (!this.nameWidth) {
          const th = this.thead.rows[0] && this.thead.rows[0].cells[k];
          this.nameWidth = th ? th.clientWidth - 16 : 0;
        }
        const width = this.nameWidth;
        if (width > 0) {
          if (!this.font) this.font = getComputedStyle(this.table).font;
          const full = [];
          for (let n = first; n < last; n++) full.push(nameColumn.nameOf(this.rows[this.visible[n]]));
          names = shortNames(full, width, this.font);
        }
      }
      const parts = [];
      parts.push('<tr class="spacer"><td colspan="' + span + '" style="height:' + first * h + 'px"></td></tr>');
      for (let n = first; n < last; n++) {
        const i = this.visible[n], row = this.rows[i];
        const key = this.o.key(row);
        parts.push('<tr class="row' + (key === this.selectedKey ? " selected" : "") + '" data-i="' + i + '" data-key="' + esc(key) + '">');
        for (const c of this.columns) {
          const cls = (c.text ? "text" : "") + (c.share || c.bar ? " share" : "") + (c.name ? " name" : "");
          let style = "", html, title = "";
          if (c.cumulative) {
            html = fixed(this.sums(c)[n], 1);
          } else {
            if (c.share || c.bar) {
              const v = c.bar ? c.bar(row) : c.value(row);
              if (v !== null && v !== undefined) style = ' style="background-size:' + Math.min(100, Math.max(0, v)).toFixed(1) + '% 60%"';
            }
            html = c.name && names ? c.cell(row, names[n - first]) : c.cell(row);
            if (c.text || c.tip) title = ' title="' + esc(c.plain ? c.plain(row) : "") + '"';
          }
          parts.push('<td class="' + cls + '"' + style + title + ">" + html + "</td>");
        }
        parts.push("</tr>");
      }
      parts.push('<tr class="spacer"><td colspan="' + span + '" style="height:' + (this.visible.length - last) * h + 'px"></td></tr>');
      this.tbody.innerHTML = parts.join("");
      // Rows are as high as the style makes them; measure once.
      if (!this.measured) {
        const drawn = this.tbody.querySelector("tr.row");
        if (drawn && drawn.offsetHeight) {
          this.measured = true;
          if (drawn.offsetHeight !== this.rowHeight) {
            this.rowHeight = drawn.offsetHeight;
            this.draw();
          }
        }
      }
    }

    // Selects the row with this key and scrolls it into view; a filter
    // that hides it is cleared.
    reveal(key) {
      this.selectedKey = key;
      if (!this.rowOfKey) {
        this.rowOfKey = new Map();
        this.rows.forEach((r, i) => this.rowOfKey.set(this.o.key(r), i));
      }
      const i = this.rowOfKey.get(key);
      let at = i === undefined ? -1 : this.visible.indexOf(i);
      if (at < 0 && i !== undefined && this.input.value) {
        this.setFilter("");
        at = this.visible.indexOf(i);
      }
      if (at >= 0) {
        const headHeight = this.headHeight || this.thead.offsetHeight || 28;
        const y = at * this.rowHeight;
        const view = (this.viewHeight || 600) - headHeight;
        if (y < this.top || y + this.rowHeight > this.top + view) {
          this.top = Math.max(0, y - view / 3);
          this.scroller.scrollTop = this.top;
        }
      }
      this.draw();
    }
  }

  // --- the views ----------------------------------------------------------

  const main = document.getElementById("main");
  const views = [];  // {id, label, show()}
  let current = null;

  function nameCell(viewId, fi, text) {
    return '<a class="fn" href="' + hrefOf(viewId, fi) + '" data-f="' + fi + '">' + esc(text) + "</a>";
  }

  function capColumns(view) {
    const cols = [{ title: "Calls", value: (r) => r[1], cell: (r) => String(r[1]), width: 80 }];
    if (cap.hasRecursions) cols.push({ title: "Recursions", value: (r) => r[2], cell: (r) => String(r[2]), width: 86 });
    const unit = cap.unit, d = cap.decimals;
    if (cap.hasSelf && unit) cols.push({ title: "Self " + unit, value: (r) => r[3], cell: (r) => fixed(r[3], d), width: 76 });
    if (cap.hasSelf && cap.counted) {
      const col = { title: "Self %", value: (r) => share(r[3]), cell: (r) => fixed(share(r[3]), 1), width: 60, share: true };
      cols.push(col);
      cols.push({ title: "Cum %", value: col.value, cumulative: true, width: 60,
        tip: "The running sum of Self % down the rows as they are sorted and filtered" });
    }
    if (cap.hasHier && unit) cols.push({ title: "Incl " + unit, value: (r) => r[4], cell: (r) => fixed(r[4], d), width: 76 });
    if (cap.hasHier && cap.counted) cols.push({ title: "Incl %", value: (r) => share(r[4]), cell: (r) => fixed(share(r[4]), 1), width: 60, share: true });
    if (cap.perCall && cap.hasSelf) {
      const tip = "per call, in " + (cap.perCall === "us" ? "microseconds" : "ticks");
      cols.push({ title: "Self/call", value: (r) => perCall(r[3], r[1]), cell: (r) => perCallText(perCall(r[3], r[1])),
        width: 80, optional: 880, tip: "Self time " + tip });
      if (cap.hasHier) cols.push({ title: "Incl/call", value: (r) => perCall(r[4], r[1]), cell: (r) => perCallText(perCall(r[4], r[1])),
        width: 80, optional: 880, tip: "Inclusive time " + tip });
    }
    cols.push({ title: "Function", text: true, name: true, value: (r) => funcName(r[0]),
      nameOf: (r) => funcName(r[0]),
      cell: (r, shown) => esc(shown === undefined ? funcName(r[0]) : shown),
      plain: (r) => funcName(r[0]) + (funcWhere(r[0]) ? "  " + funcWhere(r[0]) : "") });
    cols.push({ title: "Module", text: true, value: (r) => funcModule(r[0]), cell: (r) => esc(funcModule(r[0])), plain: (r) => funcModule(r[0]), width: 80 });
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
          columns.forEach((c, k) => { if (c.title.startsWith("Self ") && sortColumn === 0 && cap.unit && !c.cumulative) sortColumn = k; });
          if (!cap.unit && cap.hasSelf && cap.counted) columns.forEach((c, k) => { if (c.title === "Self %" && sortColumn === 0) sortColumn = k; });
          this.pane = pane;
          this.details = details = el("aside", { class: "details", id: "details" });
          details.innerHTML = '<p class="empty">Click a function for its callers and callees.</p>';
          this.layout = el("div", { class: "layout" }, [pane, details]);
          main.replaceChildren(this.layout);
          table = new VirtualTable(pane, {
            rows: view.rows, columns, sortColumn, noun: "functions",
            key: (r) => String(r[0]),
            filterText: (r) => funcLabel(r[0]),
            onRowClick: (r) => { location.hash = hrefOf(view.id, r[0]); },
          });
          this.table = table;
          // The row maps and callee lists, made while nobody waits.
          setTimeout(() => { for (const v of cap.views) rowIndex(v); calleesOf(view, -1); table.reveal(null); table.draw(); }, 0);
        }
        if (main.firstChild !== this.layout) {
          main.replaceChildren(this.layout);
          table.draw(true);
        }
        if (state.f !== undefined && rowIndex(view).has(state.f)) {
          showDetails(view, state.f, details);
          table.reveal(String(state.f));
        } else table.draw();
      },
      resize() {
        if (table) table.draw(true);
        // The lists were made for the pane's old width: made again.
        if (details && details.dataset.f !== undefined) showDetails(view, Number(details.dataset.f), details);
      },
    };
  }

  function showDetails(view, fi, box) {
    const row = view.rows[rowIndex(view).get(fi)];
    const unit = cap.unit, d = cap.decimals;
    const parts = ['<h2 id="detail-name" title="' + esc(funcName(fi)) + '">' + esc(funcName(fi)) + "</h2>"];
    parts.push('<div class="where">' + esc([funcModule(fi), funcWhere(fi)].filter(Boolean).join("  ")) + "</div>");
    parts.push('<dl class="figures">');
    const fig = (k, v) => parts.push("<dt>" + esc(k) + "</dt><dd>" + esc(v) + "</dd>");
    fig("Calls", String(row[1]));
    if (cap.hasRecursions) fig("Recursions", String(row[2]));
    const pc = cap.perCall === "us" ? " us" : " ticks";
    if (cap.hasSelf) fig("Self", (unit ? fixed(row[3], d) + " " + unit : "") + (cap.counted ? (unit ? ", " : "") + fixed(share(row[3]), 1) + " %" : "") +
      (cap.perCall ? ", " + perCallText(perCall(row[3], row[1])) + pc + " per call" : ""));
    if (cap.hasHier) fig("Inclusive", (unit ? fixed(row[4], d) + " " + unit : "") + (cap.counted ? (unit ? ", " : "") + fixed(share(row[4]), 1) + " %" : "") +
      (cap.perCall ? ", " + perCallText(perCall(row[4], row[1])) + pc + " per call" : ""));
    parts.push("</dl>");

    if (view.id === "all" && cap.views.length > 2) {
      const threads = [];
      for (const v of cap.views.slice(1)) {
        const at = rowIndex(v).get(fi);
        if (at !== undefined) threads.push([v, v.rows[at]]);
      }
      parts.push("<h3>Threads</h3><table class=\"threads\"><tr><th class=\"text\">Thread</th><th>Calls</th>" +
        (cap.hasSelf && unit ? "<th>Self " + unit + "</th>" : "") + "</tr>");
      for (const [v, r] of threads)
        parts.push('<tr><td class="text"><a class="fn" href="' + hrefOf(v.id, fi) + '">' + esc(v.label) + "</a></td><td>" + r[1] + "</td>" +
          (cap.hasSelf && unit ? "<td>" + fixed(r[3], d) + "</td>" : "") + "</tr>");
      parts.push("</table>");
    }
    parts.push('<div id="callers-box"></div><div id="callees-box"></div>');
    box.innerHTML = parts.join("");
    box.dataset.f = String(fi);
    // The lists' width, read once: the details pane's, less its padding.
    if (!box.listWidth || box.listWidthFor !== window.innerWidth) {
      box.nameWidth = null;
      box.listWidth = box.clientWidth - 24;
      box.listHeight = Math.max(180, Math.round(window.innerHeight * 0.3));
      box.listWidthFor = window.innerWidth;
    }

    // Callers and callees: lists that draw only what is in view.
    const timed = cap.arcs !== null && cap.arcs !== undefined;
    const exact = cap.arcs === "exact";
    const timeTitle = timed ? "Incl " + unit + (exact ? "" : " \u2248") : null;
    const tip = exact ? "Inclusive time of the calls along this arc, from the call tree"
      : "Estimate: the callee's inclusive time shared over its callers by their calls (as gprof does); " +
        "tupo-report html --tree gives exact times";
    const inclusive = row[4];
    const pct = (v) => (v === null || v === undefined || !inclusive ? null : (v * 100) / inclusive);
    function listColumns(what, nameOf, sitesOf) {
      const cols = [{
        title: what, text: true, name: true, value: (r) => nameOf(r), nameOf: nameOf,
        cell: (r, shown) => {
          const text = esc(shown === undefined ? nameOf(r) : shown);
          const link = r[0] >= 0 ? '<a class="fn" href="' + hrefOf(view.id, r[0]) + '" data-f="' + r[0] + '">' + text + "</a>" : text;
          return link;
        },
        plain: (r) => nameOf(r) + (sitesOf ? sitesOf(r) : ""),
      }];
      cols.push({ title: "Calls", value: (r) => r[1], cell: (r) => String(r[1]), width: 58 });
      if (timed) {
        // The bar: the share of this function's inclusive time.
        cols.push({ title: timeTitle, value: (r) => r[2], cell: (r) => fixed(r[2], d), width: 84, tip,
          bar: (r) => pct(r[2]), plain: (r) => (pct(r[2]) === null ? "" : fixed(pct(r[2]), 1) + " % of " + funcName(fi) + "'s inclusive time") });
      }
      return cols;
    }
    // Callers: one per calling function; its call sites in the tooltip.
    const callerRows = callersOf(view, fi).map((c) => [c[0], c[1], c[2], c[3], sitesText(c[4])]);
    const calleeRows = calleesOf(view, fi).map((c) => [c[0], c[1], c[2]]);
    const sortOn = timed ? 2 : 1;
    const lists = [];
    const callersBox = box.querySelector("#callers-box"), calleesBox = box.querySelector("#callees-box");
    callersBox.appendChild(el("h3", { text: "Callers" }));
    lists.push(new VirtualTable(callersBox, {
      rows: callerRows, noun: "callers", short: true, id: "callers", sortColumn: sortOn,
      width: box.listWidth, height: box.listHeight, nameWidth: box.nameWidth,
      empty: "No call sites in the report.",
      columns: listColumns("Caller", (r) => (r[0] >= 0 ? funcName(r[0]) : r[3]), (r) => (r[4] ? "  (" + r[4] + ")" : "")),
      key: (r) => String(r[0]) + "|" + r[3], filterText: (r) => (r[0] >= 0 ? funcLabel(r[0]) : r[3]),
      onRowClick: (r) => { if (r[0] >= 0) location.hash = hrefOf(view.id, r[0]); },
    }));
    calleesBox.appendChild(el("h3", { text: "Callees" }));
    lists.push(new VirtualTable(calleesBox, {
      rows: calleeRows, noun: "callees", short: true, id: "callees", sortColumn: sortOn,
      width: box.listWidth, height: box.listHeight, nameWidth: box.nameWidth,
      empty: "Calls no instrumented function.",
      columns: listColumns("Callee", (r) => funcName(r[0])),
      key: (r) => String(r[0]), filterText: (r) => funcLabel(r[0]),
      onRowClick: (r) => { location.hash = hrefOf(view.id, r[0]); },
    }));
    if (timed && !exact)
      box.appendChild(el("p", { class: "site", text: "\u2248 " + tip + "." }));
    box.lists = lists;
    if (!box.nameWidth) {
      // Once per window size: the name column's width as the page lays
      // it out, for the lists to come.
      const th = lists[0].thead.rows[0].cells[0];
      box.nameWidth = th.clientWidth - 16;
      for (const list of lists) if (list.nameWidth !== box.nameWidth) { list.nameWidth = box.nameWidth; list.draw(); }
    }
  }

  function pollView() {
    let built = null;
    return {
      id: "poll", label: "Polling",
      show() {
        if (!built) {
          built = el("div", { class: "column" });
          main.replaceChildren(built);
          const total = poll.total;
          const pct = (h) => (total ? (h * 100) / total : null);
          const fpane = el("div", { class: "pane", id: "poll-functions" });
          built.appendChild(fpane);
          this.tables = [new VirtualTable(fpane, {
            title: "Hottest functions", rows: poll.functions, noun: "functions", short: true,
            key: (r) => r[0], filterText: (r) => r[0],
            columns: [
              { title: "Hits", value: (r) => r[1], cell: (r) => String(r[1]), width: 80 },
              { title: "Share %", value: (r) => pct(r[1]), cell: (r) => fixed(pct(r[1]), 1), width: 80, share: true },
              { title: "Addresses", value: (r) => r[2], cell: (r) => String(r[2]), width: 90 },
              { title: "Function", text: true, name: true, value: (r) => r[0], plain: (r) => r[0], nameOf: (r) => r[0],
                cell: (r, shown) => (r[3] >= 0 ? nameCell("all", r[3], shown === undefined ? r[0] : shown) : esc(shown === undefined ? r[0] : shown)) },
            ],
          })];
          if (poll.hasLines) {
            const lpane = el("div", { class: "pane", id: "poll-lines" });
            built.appendChild(lpane);
            this.tables.push(new VirtualTable(lpane, {
              title: "Hottest source lines", rows: poll.lines, noun: "lines", short: true,
              key: (r) => r[0], filterText: (r) => r[0] + " " + r[3],
              columns: [
                { title: "Hits", value: (r) => r[1], cell: (r) => String(r[1]), width: 80 },
                { title: "Share %", value: (r) => pct(r[1]), cell: (r) => fixed(pct(r[1]), 1), width: 80, share: true },
                { title: "Addresses", value: (r) => r[2], cell: (r) => String(r[2]), width: 90 },
                { title: "Source line", text: true, value: (r) => r[0], cell: (r) => esc(r[0]), plain: (r) => r[0] },
                { title: "Functions", text: true, value: (r) => r[3], cell: (r) => esc(r[3]), plain: (r) => r[3], width: 360 },
              ],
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

  // --- the flame graph ------------------------------------------------------

  // A tree of merged paths: node 0 is the root of all, its children the
  // outermost calls; the threads chosen are merged path by path.
  function flameTree(threads) {
    const fi = [-1], calls = [0], self = [0], hier = [0], parent = [-1], depth = [0], kids = [new Map()];
    for (const t of threads) {
      const stack = [0];
      for (let i = 0; i < t.depth.length; i++) {
        const dd = t.depth[i];
        stack.length = dd;
        const up = stack[dd - 1];
        let n = kids[up].get(t.fi[i]);
        if (n === undefined) {
          n = fi.length;
          fi.push(t.fi[i]); calls.push(0); self.push(0); hier.push(0); parent.push(up); depth.push(dd); kids.push(new Map());
          kids[up].set(t.fi[i], n);
        }
        calls[n] += t.calls[i]; self[n] += t.self[i]; hier[n] += t.hier[i];
        stack.push(n);
      }
    }
    for (const n of kids[0].values()) hier[0] += hier[n];
    // Children in the order of their names, as flame graphs are drawn.
    const children = kids.map((m) => Array.from(m.values()).sort((a, b) => {
      const x = funcName(fi[a]), y = funcName(fi[b]);
      return x < y ? -1 : x > y ? 1 : 0;
    }));
    let maxDepth = 0;
    for (const dd of depth) if (dd > maxDepth) maxDepth = dd;
    return { fi, calls, self, hier, parent, depth, children, maxDepth };
  }

  function flameView() {
    const flame = cap.flame;
    const unit = flame.unit;
    const amount = (ticks) => (flame.tick ? (ticks * flame.tick).toFixed(2) + " ms" : ticks + " ticks");
    let built = null, tree = null, zoom = 0, box = null, status = null, search = null, tip = null, select = null;
    const ROW = 18;

    function chooseTree() {
      const v = select.value;
      tree = flameTree(v === "all" ? flame.threads : flame.threads.filter((t) => String(t.id) === v));
      zoom = 0;
    }
    function label(n) { return n === 0 ? (select.value === "all" ? "all threads" : "thread " + select.value) : funcLabel(tree.fi[n]); }
    // What a box shows: the function's name, shortened to the box (the
    // module and the whole name are in the tooltip).
    let boxFont = null;
    function boxText(n, w) {
      if (w <= 30) return "";
      if (!boxFont) boxFont = getComputedStyle(box).font;
      const text = shortName(n === 0 ? label(0) : funcName(tree.fi[n]), w - 8, boxFont);
      // A name cut to a few letters says nothing: the tooltip has it.
      return text.length < 5 && text !== funcName(tree.fi[n]) ? "" : text;
    }
    function render() {
      const width = box.clientWidth || 1000;
      const total = tree.hier[zoom] || 1;
      const ancestors = [];
      for (let a = tree.parent[zoom]; a >= 0; a = tree.parent[a]) ancestors.unshift(a);
      // Levels: the ancestors (full width, zoomed out), the zoomed node,
      // its subtree; root of all at the bottom.
      const levels = ancestors.length + (tree.maxDepth - tree.depth[zoom]) + 1;
      box.style.height = levels * ROW + "px";
      const parts = [];
      const q = search.value.trim().toLowerCase();
      let matched = 0;
      const place = (n, level, x, w, cls) => {
        const name = label(n);
        const hit = q && n !== 0 && name.toLowerCase().includes(q);
        const text = boxText(n, w);
        parts.push('<div class="box' + (cls ? " " + cls : "") + (hit ? " match" : "") + (text ? " named" : "") + '" data-n="' + n +
          '" style="left:' + x.toFixed(2) + "px;width:" + Math.max(w - 1, 0.5).toFixed(2) + "px;top:" + ((levels - 1 - level) * ROW) +
          'px;background-color:' + colour(n, hit) + '">' + esc(text) + "</div>");
        return hit;
      };
      ancestors.forEach((a, level) => place(a, level, 0, width, "ancestor"));
      const base = ancestors.length;
      // Depth first; a box narrower than half a pixel is left out with
      // everything above it.
      const work = [[zoom, 0, width, false]];
      while (work.length) {
        const [n, x, w, inside] = work.pop();
        const level = base + tree.depth[n] - tree.depth[zoom];
        const hit = place(n, level, x, w, n === zoom ? "zoomed" : "");
        if (hit && !inside) matched += tree.hier[n];
        let at = x;
        for (const c of tree.children[n]) {
          const cw = (tree.hier[c] / total) * width;
          if (cw >= 0.5) work.push([c, at, cw, inside || hit]);
          else if (q) matched += matchedBelow(c, q, inside || hit);
          at += cw;
        }
      }
      box.innerHTML = parts.join("");
      status.textContent = (zoom ? "Zoomed into " + label(zoom) + ": " + amount(tree.hier[zoom]) + ". " : "") +
        (q ? "Matched: " + amount(matched) + ", " + ((matched * 100) / total).toFixed(1) + " % of what is shown." : "");
      status.dataset.matched = String(q ? (matched * 100) / total : "");
    }
    // Matches inside a subtree too narrow to draw, counted once.
    function matchedBelow(n, q, inside) {
      let sum = 0;
      const work = [[n, inside]];
      while (work.length) {
        const [m, ins] = work.pop();
        const hit = funcLabel(tree.fi[m]).toLowerCase().includes(q);
        if (hit && !ins) sum += tree.hier[m];
        for (const c of tree.children[m]) work.push([c, ins || hit]);
      }
      return sum;
    }
    function colour(n, hit) {
      if (hit) return "hsl(300, 70%, 72%)";
      if (n === 0) return "hsl(220, 10%, 82%)";
      // Warm colours, steady per function name.
      const name = funcName(tree.fi[n]);
      let h = 0;
      for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) >>> 0;
      return "hsl(" + (10 + (h % 40)) + ", " + (65 + (h >> 8) % 25) + "%, " + (58 + (h >> 16) % 16) + "%)";
    }
    function describe(n) {
      const total = tree.hier[zoom] || 1;
      return label(n) + "\n" + (n ? "Calls " + tree.calls[n] + ", self " + amount(tree.self[n]) + ", " : "") +
        "inclusive " + amount(tree.hier[n]) + " (" + ((tree.hier[n] * 100) / total).toFixed(1) + " % of what is shown)";
    }
    return {
      id: "flame", label: "Flame graph",
      show() {
        if (!built) {
          built = el("div", { class: "flame-view" });
          const bar = el("div", { class: "toolbar" });
          select = el("select", { "aria-label": "Threads", class: "flame-threads" });
          select.appendChild(el("option", { value: "all", text: "All threads" }));
          for (const t of flame.threads) select.appendChild(el("option", { value: String(t.id), text: "Thread " + t.id }));
          search = el("input", { type: "search", placeholder: "Search functions", "aria-label": "Search functions", class: "flame-search" });
          const reset = el("button", { type: "button", class: "flame-reset", text: "Reset zoom" });
          status = el("span", { class: "count flame-status" });
          bar.append(select, search, reset, status);
          box = el("div", { class: "flame", id: "flame" });
          tip = el("div", { class: "flame-tip", id: "flame-tip" });
          built.append(bar, el("p", { class: "site", text: "Boxes as wide as their inclusive time (" + unit +
            "), callers below their callees. Click a box to zoom into it, a box below it or Reset zoom to go back; hover for figures." }), box, tip);
          select.addEventListener("change", () => { chooseTree(); render(); });
          search.addEventListener("input", () => render());
          reset.addEventListener("click", () => { zoom = 0; render(); });
          box.addEventListener("click", (e) => {
            const b = e.target.closest(".box");
            if (!b) return;
            zoom = Number(b.dataset.n);
            render();
          });
          box.addEventListener("mousemove", (e) => {
            const b = e.target.closest(".box");
            if (!b) { tip.style.display = "none"; return; }
            tip.textContent = describe(Number(b.dataset.n));
            tip.style.display = "block";
            const r = built.getBoundingClientRect();
            tip.style.left = Math.min(e.clientX - r.left + 12, r.width - 320) + "px";
            tip.style.top = e.clientY - r.top + 16 + "px";
          });
          box.addEventListener("mouseleave", () => { tip.style.display = "none"; });
          main.replaceChildren(built);
          chooseTree();
        }
        main.replaceChildren(built);
        render();
      },
      resize() { if (built && built.isConnected) render(); },
    };
  }

  /*@TIMELINE@*/

  // --- header, tabs, navigation ------------------------------------------

  const facts = document.getElementById("facts");
  if (data.files.length) facts.appendChild(el("div", {}, [el("dt", { text: "Files" }), el("dd", { text: data.files.join(", ") })]));
  for (const [k, v] of data.facts) facts.appendChild(el("div", {}, [el("dt", { text: k }), el("dd", { text: v })]));
  const notes = document.getElementById("notes");
  for (const n of data.notes) notes.appendChild(el("li", { text: n }));

  if (cap) {
    for (const v of cap.views) if (v.rowsOf) v.rows = cap.views.find((x) => x.id === v.rowsOf).rows;
    for (const v of cap.views) views.push(capView(v));
    if (cap.flame) views.push(flameView());
  }
  if (poll) views.push(pollView());
  if (data.trace) views.push(timelineView());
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
  let resizing = false;
  window.addEventListener("resize", () => {
    if (resizing) return;
    resizing = true;
    requestAnimationFrame(() => { resizing = false; if (current && current.resize) current.resize(); });
  });
  document.body.dataset.ready = "1";
  window.tupoReadyAt = performance.now();
})();
