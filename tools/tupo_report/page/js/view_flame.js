// The flame graph of the call tree: boxes as wide as their inclusive time,
// callees above their caller, the threads merged path by path or one
// alone. It opens scrolled to its roots, the program's widest boxes: a deep
// narrow tower of recursion stands above them in its own scrolled area.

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
      let n = kids[up].get(t.func[i]);
      if (n === undefined) {
        n = fi.length;
        fi.push(t.func[i]); calls.push(0); self.push(0); hier.push(0); parent.push(up); depth.push(dd); kids.push(new Map());
        kids[up].set(t.func[i], n);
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
  let built = null, tree = null, zoom = 0, box = null, area = null, status = null, search = null, tip = null, select = null;
  const ROW = 18;

  function chooseTree() {
    const v = select.value;
    tree = flameTree(v === "all" ? flame.threads : flame.threads.filter((t) => String(t.id) === v));
    zoom = 0;
  }
  function label(n) { return n === 0 ? (select.value === "all" ? "all threads" : "thread " + select.value) : funcLabel(tree.fi[n]); }
  // What a box shows: the longest form of the function's name that fits
  // (its own name whole), or nothing (the tooltip has it).
  let boxFont = null;
  function boxText(n, w) {
    if (w <= 30) return "";
    if (!boxFont) boxFont = getComputedStyle(box).font;
    if (n === 0) return measure(label(0), boxFont) <= w - 8 ? label(0) : "";
    return fitting(funcNameString(tree.fi[n]), w - 8, boxFont) || "";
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
    // The area ends at the window's bottom, and shows its bottom: the
    // roots and the widest boxes are in view however deep the tree.
    const top = area.getBoundingClientRect().top + window.scrollY;
    area.style.maxHeight = Math.max(240, window.innerHeight - top - 12) + "px";
    area.scrollTop = area.scrollHeight;
    status.textContent = (zoom ? "Zoomed into " + label(zoom) + ": " + amount(tree.hier[zoom]) + ". " : "") +
      (q ? "Matched: " + amount(matched) + ", " + percentText((matched * 100) / total) + " % of what is shown." : "");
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
      "inclusive " + amount(tree.hier[n]) + " (" + percentText((tree.hier[n] * 100) / total) + " % of what is shown)";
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
        area = el("div", { class: "flame-area", id: "flame-area" }, [box]);
        tip = el("div", { class: "flame-tip", id: "flame-tip" });
        built.append(bar, el("p", { class: "site", text: "Boxes as wide as their inclusive time (" + unit +
          "), callers below their callees. Click a box to zoom into it, a box below it or Reset zoom to go back; hover for figures." }), area, tip);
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

if (cap && cap.flame) addView(flameView());
