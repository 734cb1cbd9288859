// A table that draws only the rows in view (plus a margin), so that 100,000
// rows cost no more to show than 100; sorting and filtering work on an
// index array. A number is never cut: its column is as wide as its widest
// value. The name column takes the width the others leave.

// What the style gives a cell besides its text, and a sort arrow's room.
const CELL_PADDING = 16, ARROW = 14, SCROLLBAR = 16, MIN_NAME = 240;

class VirtualTable {
  // options: count (rows), columns, sortColumn, key(i), filterText(i),
  // onRowClick(i), noun, title, note, short, id, empty, width and height
  // (known beforehand: nothing is read from the page), font.
  // A column: {title, kind ("number", "text" or "name"), value(i) for
  // sorting, text(i) the cell's text, html(i, shown) its markup (default:
  // the text), nameOf(i) the string number whose forms a name cell shows,
  // share/bar(i) a bar of that percent, cumulative (a running sum of value
  // down the rows shown, not sortable), optional (dropped first where the
  // table is narrow), tip (the heading's tooltip), hover(i) a cell's, maxWidth}.
  constructor(host, options) {
    this.o = options;
    this.count = options.count;
    this.allColumns = options.columns;
    this.selectedKey = null;
    this.rowHeight = 24;
    this.filterTexts = null;
    this.order = new Int32Array(this.count);
    for (let i = 0; i < this.count; i++) this.order[i] = i;
    this.visible = this.order;

    const toolbar = el("div", { class: "toolbar" });
    if (options.title) toolbar.appendChild(el("span", { class: "title", text: options.title }));
    this.input = el("input", { type: "search", placeholder: "Filter by name", "aria-label": "Filter by name", class: "filter" });
    this.counter = el("span", { class: "count" });
    toolbar.append(this.input, this.counter);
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
    if (this.count === 0) host.appendChild(el("div", { class: "empty", text: options.empty || "No rows." }));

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
      if (tr && options.onRowClick) options.onRowClick(Number(tr.dataset.i));
    });
    this.columns = null;
    this.sortColumn = null;
    this.layout();
    const first = options.sortColumn === undefined ? this.allColumns[0] : this.allColumns[options.sortColumn];
    this.sortBy(first, false);
  }

  font() {
    if (!this.o.font) this.o.font = getComputedStyle(this.table).font || "14px sans-serif";
    return this.o.font;
  }
  headFont() {
    if (!this.o.headFont) {
      const th = this.thead.querySelector("th");
      this.o.headFont = th ? getComputedStyle(th).font : this.font();
    }
    return this.o.headFont;
  }

  // A column's width: as wide as its heading and its widest value.
  naturalWidth(c) {
    if (c.width !== undefined) return c.width;
    const font = this.font();
    let widest = measure(c.title, this.headFont()) + (c.cumulative ? 0 : ARROW);
    const texts = new Set();
    if (c.cumulative) {
      texts.add("100.0");    // a running sum of shares
    } else if (c.kind === "number" && this.count > 2000) {
      // The widest text is that of the largest or smallest value, or of
      // the largest below the points where a per-call time drops decimals.
      let hi = -Infinity, lo = Infinity, hi10 = -Infinity, hi1000 = -Infinity, arg = [-1, -1, -1, -1];
      for (let i = 0; i < this.count; i++) {
        const v = c.value(i);
        if (v === null || v === undefined) continue;
        if (v > hi) { hi = v; arg[0] = i; }
        if (v < lo) { lo = v; arg[1] = i; }
        if (v < 10 && v > hi10) { hi10 = v; arg[2] = i; }
        if (v < 1000 && v > hi1000) { hi1000 = v; arg[3] = i; }
      }
      for (const i of arg) if (i >= 0) texts.add(c.text(i));
    } else {
      for (let i = 0; i < this.count; i++) texts.add(c.text(i));
    }
    for (const t of texts) widest = Math.max(widest, measure(t, font));
    c.width = Math.ceil(Math.min(widest, c.maxWidth || Infinity)) + CELL_PADDING;
    return c.width;
  }

  // The columns the table's width has room for, and their widths.
  layout() {
    // A list whose width its maker knows reads nothing from the page: a
    // read here would lay the whole page out in the middle of building it.
    const known = this.o.width;
    const width = known || this.scroller.clientWidth || 1000;
    if (!known) this.viewHeight = this.scroller.clientHeight;
    if (this.columns && width === this.width) return false;
    this.width = width;
    if (!this.thead.firstChild) this.thead.appendChild(el("tr", {}, [el("th", { text: "x" })]));
    let cols = this.allColumns.slice();
    const fixedWidth = (list) => list.reduce((sum, c) => sum + (c.kind === "name" ? 0 : this.naturalWidth(c)), 0);
    // The name column has first claim: optional columns go, last first,
    // where they would leave it less than its least.
    const room = width - SCROLLBAR - 2;
    for (let k = cols.length - 1; k >= 0 && fixedWidth(cols) + MIN_NAME > room; k--) {
      if (cols[k].optional) cols.splice(k, 1);
    }
    this.nameWidth = Math.max(room - fixedWidth(cols), 60) - CELL_PADDING;
    const changed = !this.columns || cols.length !== this.columns.length;
    this.columns = cols;
    this.colgroup.replaceChildren(...cols.map((c) => el("col", {
      style: "width:" + (c.kind === "name" ? this.nameWidth + CELL_PADDING : this.naturalWidth(c)) + "px" })));
    if (changed) {
      const tr = el("tr");
      for (const c of cols) {
        const th = el("th", { class: (c.kind !== "number" ? "text" : "") + (c.cumulative ? " nosort" : ""), scope: "col", text: c.title });
        if (c.tip) th.title = c.tip;
        if (!c.cumulative) th.addEventListener("click", () => this.sortBy(c, true));
        if (c === this.sortColumn) th.setAttribute("aria-sort", this.descending ? "descending" : "ascending");
        tr.appendChild(th);
      }
      this.thead.replaceChildren(tr);
    }
    this.cumulative = null;
    if (known) {
      this.headHeight = 28;
      this.measured = true;
      this.viewHeight = this.o.height || 240;
    } else this.headHeight = null;
    return true;
  }

  sortBy(column, fromClick) {
    if (fromClick && this.sortColumn === column) this.descending = !this.descending;
    else this.descending = column.kind === "number";  // numbers: largest first
    this.sortColumn = column;
    const dir = this.descending ? -1 : 1;
    const values = new Array(this.count);
    for (let i = 0; i < this.count; i++) values[i] = column.value(i);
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
      if (!this.filterTexts) {
        this.filterTexts = new Array(this.count);
        for (let i = 0; i < this.count; i++) this.filterTexts[i] = this.o.filterText(i).toLowerCase();
      }
      const texts = this.filterTexts, out = [];
      for (const i of this.order) if (texts[i].includes(q)) out.push(i);
      this.visible = Int32Array.from(out);
    }
    this.cumulative = null;
    const noun = this.o.noun || "rows";
    this.counter.textContent = (q ? this.visible.length + " of " : "") + this.count + " " +
      (this.count === 1 && noun.endsWith("s") ? noun.slice(0, -1) : noun);
    this.draw();
  }

  // Running sums down the rows shown, for a cumulative column.
  sums(column) {
    if (!this.cumulative) {
      const sums = new Float64Array(this.visible.length);
      let total = 0;
      for (let n = 0; n < this.visible.length; n++) {
        const v = column.value(this.visible[n]);
        total += v || 0;
        sums[n] = total;
      }
      this.cumulative = sums;
    }
    return this.cumulative;
  }

  // Draws the rows in view; relayout: the window's size may have changed.
  draw(relayout) {
    if (relayout) this.layout();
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
    const font = this.font();
    const parts = [];
    parts.push('<tr class="spacer"><td colspan="' + span + '" style="height:' + first * h + 'px"></td></tr>');
    for (let n = first; n < last; n++) {
      const i = this.visible[n];
      const key = this.o.key(i);
      parts.push('<tr class="row' + (key === this.selectedKey ? " selected" : "") + '" data-i="' + i + '" data-key="' + esc(key) + '">');
      for (const c of this.columns) {
        let cls = c.kind === "number" ? "" : "text";
        let style = "", html, title = "";
        if (c.cumulative) {
          html = percentText(this.sums(c)[n]);
        } else {
          const bar = c.bar ? c.bar(i) : c.share ? c.value(i) : null;
          if (bar !== null && bar !== undefined) {
            cls += " share";
            style = ' style="background-size:' + Math.min(100, Math.max(0, bar)).toFixed(1) + '% 60%"';
          }
          if (c.kind === "name") {
            cls += " name";
            const shown = fitText(c.nameOf(i), this.nameWidth, font);
            html = c.html ? c.html(i, shown) : esc(shown);
          } else html = c.html ? c.html(i) : esc(c.text(i));
          if (c.hover) title = ' title="' + esc(c.hover(i)) + '"';
        }
        if (c.muted && c.muted(i)) cls += " muted";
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
      for (let i = 0; i < this.count; i++) this.rowOfKey.set(this.o.key(i), i);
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
