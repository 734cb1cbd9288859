// The timeline of a trace (html --trace): one lane per thread, calls as
// bars under their callers, on a canvas that draws only the time range and
// the lanes in view: a call narrower than half a pixel is one pixel wide,
// and its callees are not looked at.
// Ctrl and the mouse wheel (or the buttons) zoom around the pointer, a drag
// or Shift and the wheel pans; a double click zooms into a call; a click
// selects it. Each thread's calls come in the order of their begins, a
// caller before its callees; skip[i] is the call after i's callees.
function timelineView() {
  const tr = data.trace;
  const ROW = 16, HEAD = 18, GAP = 10, AXIS = 22;
  const FONT = "12px system-ui, -apple-system, \"Segoe UI\", Roboto, \"DejaVu Sans\", sans-serif";
  const span = Math.max(tr.span, 0.001);
  let t0 = 0, t1 = span;
  let built = null, wrap = null, inner = null, canvas = null, ctx = null, tip = null, status = null, details = null;
  let lanes = [], hits = [], selected = null, drag = null;

  function nameOf(f) { return S[tr.funcs.name[f]]; }
  function label(f) { const m = S[tr.funcs.module[f]]; return m ? m + "!" + nameOf(f) : nameOf(f); }
  function position(f) {
    return S[tr.funcs.module[f]] + "!" + S[tr.funcs.file[f]] + "@" + (tr.funcs.line[f] || "");
  }
  function micros(value) { return value >= 1000 ? (value / 1000).toFixed(3) + " ms" : perCallText(value) + " \u00b5s"; }
  function colour(f, chosen) {
    if (chosen) return "hsl(48, 100%, 62%)";
    const name = nameOf(f);
    let h = 0;
    for (let i = 0; i < name.length; i++) h = (h * 31 + name.charCodeAt(i)) >>> 0;
    return "hsl(" + (10 + (h % 40)) + ", " + (65 + (h >> 8) % 25) + "%, " + (58 + (h >> 16) % 16) + "%)";
  }
  function layout() {
    lanes = [];
    let y = AXIS;
    for (const t of tr.threads) {
      lanes.push({ t, y, height: HEAD + Math.max(t.depth_max, 1) * ROW });
      y += HEAD + Math.max(t.depth_max, 1) * ROW + GAP;
    }
    inner.style.height = y + "px";
  }
  // The callees' durations of call i of thread t, for its exclusive time.
  function selfOf(t, i) {
    let own = t.dur[i];
    for (let j = i + 1; j < t.skip[i]; j = t.skip[j]) own -= t.dur[j];
    return own;
  }
  function axis(width) {
    const range = t1 - t0;
    // A step of 1, 2 or 5 times a power of ten, some 100 px apart.
    const raw = range / Math.max(width / 100, 1);
    const power = Math.pow(10, Math.floor(Math.log10(raw)));
    const step = [1, 2, 5, 10].map((k) => k * power).find((s) => s >= raw);
    ctx.fillStyle = "#eef1f4";
    ctx.fillRect(0, 0, width, AXIS);
    ctx.fillStyle = "#5b6573";
    ctx.strokeStyle = "#d8dde3";
    const decimals = Math.max(0, -Math.floor(Math.log10(step / 1000)));
    for (let v = Math.ceil(t0 / step) * step; v <= t1; v += step) {
      const x = ((v - t0) / range) * width;
      ctx.beginPath();
      ctx.moveTo(x + 0.5, AXIS - 6);
      ctx.lineTo(x + 0.5, AXIS);
      ctx.stroke();
      ctx.fillText((v / 1000).toFixed(Math.min(decimals, 6)) + " ms", x + 3, 14);
    }
  }
  function render() {
    const width = wrap.clientWidth;
    const height = wrap.clientHeight;
    const top = wrap.scrollTop;
    const ratio = window.devicePixelRatio || 1;
    canvas.style.top = top + "px";
    canvas.style.width = width + "px";
    canvas.style.height = height + "px";
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(height * ratio);
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.font = FONT;
    ctx.textBaseline = "middle";
    ctx.clearRect(0, 0, width, height);
    hits = [];
    const range = t1 - t0;
    const scale = width / range;
    let drawn = 0;
    for (const lane of lanes) {
      const y0 = lane.y - top;
      if (y0 > height || y0 + lane.height < AXIS) continue;
      const t = lane.t;
      ctx.fillStyle = "#1d232b";
      ctx.fillText((t.name ? t.name + " " : "") + "(thread " + t.id + ")" + (t.kept ? " \u2014 " + t.kept : ""), 4, y0 + HEAD / 2);
      let lastSliver = [];   // per depth, the x of the last one-pixel call drawn
      for (let i = 0; i < t.begin.length;) {
        const b = t.begin[i];
        if (b > t1) break;
        const e = b + t.dur[i];
        if (e < t0) { i = t.skip[i]; continue; }
        const y = y0 + HEAD + (t.depth[i] - 1) * ROW;
        // Below the view, with its callees (deeper still); above it, its
        // callees may show.
        if (y > height) { i = t.skip[i]; continue; }
        if (y + ROW < AXIS) { i++; continue; }
        const x0 = (b - t0) * scale, x1 = (e - t0) * scale;
        const chosen = selected && selected.t === t && selected.i === i;
        if (x1 - x0 < 0.5) {
          const px = Math.floor(Math.max(x0, 0));
          if (lastSliver[t.depth[i]] !== px) {
            ctx.fillStyle = colour(t.func[i], chosen);
            ctx.fillRect(px, y, 1, ROW - 1);
            lastSliver[t.depth[i]] = px;
            drawn++;
          }
          i = t.skip[i];
          continue;
        }
        const left = Math.max(x0, 0), right = Math.min(x1, width);
        ctx.fillStyle = colour(t.func[i], chosen);
        ctx.fillRect(left, y, Math.max(right - left - 0.5, 0.5), ROW - 1);
        if (chosen) {
          ctx.strokeStyle = "#7a4f00";
          ctx.strokeRect(left + 0.5, y + 0.5, Math.max(right - left - 1.5, 0.5), ROW - 2);
        }
        if (right - left > 30) {
          // The longest form of the name that fits, as in the tables (its
          // own name whole), or none.
          const text = fitting(tr.funcs.name[t.func[i]], right - left - 6, FONT);
          if (text !== null) {
            ctx.fillStyle = "#1d1d1d";
            ctx.save();
            ctx.beginPath();
            ctx.rect(left, y, right - left, ROW);
            ctx.clip();
            ctx.fillText(text, left + 3, y + ROW / 2);
            ctx.restore();
          }
        }
        hits.push([left, y, right, y + ROW - 1, t, i]);
        drawn++;
        i++;
      }
    }
    axis(width);
    canvas.dataset.range = t0.toFixed(3) + "," + t1.toFixed(3);
    canvas.dataset.drawn = String(drawn);
    status.textContent = "Showing " + (t0 / 1000).toFixed(3) + " to " + (t1 / 1000).toFixed(3) + " ms (" +
      micros(t1 - t0) + ") of " + (span / 1000).toFixed(3) + " ms.";
  }
  function at(event) {
    const r = canvas.getBoundingClientRect();
    const x = event.clientX - r.left, y = event.clientY - r.top;
    for (let k = hits.length - 1; k >= 0; k--) {
      const h = hits[k];
      if (x >= h[0] && x <= h[2] && y >= h[1] && y <= h[3]) return { t: h[4], i: h[5] };
    }
    return null;
  }
  function describe(hit) {
    const t = hit.t, i = hit.i, f = t.func[i];
    return label(f) + "\n" + position(f) + "\nThread " + t.id + ", depth " + t.depth[i] + "\nBegins at " +
      (t.begin[i] / 1000).toFixed(3) + " ms, lasts " + micros(t.dur[i]) + ", of which its own " + micros(selfOf(t, i));
  }
  function zoomTo(a, b) {
    const minimum = 0.05;
    if (b - a < minimum) { const m = (a + b) / 2; a = m - minimum / 2; b = m + minimum / 2; }
    const range = b - a;
    if (range >= span) { a = 0; b = span; }
    else if (a < 0) { b -= a; a = 0; }
    else if (b > span) { a -= b - span; b = span; }
    t0 = a; t1 = b;
    render();
  }
  function zoomAround(x, factor) {
    const at = t0 + (x / wrap.clientWidth) * (t1 - t0);
    zoomTo(at - (at - t0) * factor, at + (t1 - at) * factor);
  }
  function select(hit) {
    selected = hit;
    details.replaceChildren();
    if (hit) {
      const f = hit.t.func[hit.i];
      details.appendChild(el("span", { text: describe(hit).split("\n").join(" \u2014 ") }));
      if (tr.row[f] >= 0 && cap) {
        details.appendChild(document.createTextNode(" "));
        details.appendChild(el("a", { href: hrefOf("all", tr.row[f]), text: "its row" }));
      }
    }
    render();
  }
  return {
    id: "timeline", label: "Timeline",
    show() {
      if (!built) {
        built = el("div", { class: "timeline-view" });
        const bar = el("div", { class: "toolbar" });
        const zoomIn = el("button", { type: "button", class: "timeline-in", text: "Zoom in" });
        const zoomOut = el("button", { type: "button", class: "timeline-out", text: "Zoom out" });
        const reset = el("button", { type: "button", class: "timeline-reset", text: "Reset zoom" });
        status = el("span", { class: "count timeline-status" });
        bar.append(zoomIn, zoomOut, reset, status);
        details = el("div", { class: "site timeline-details" });
        wrap = el("div", { class: "timeline", id: "timeline" });
        inner = el("div", { class: "timeline-inner" });
        canvas = el("canvas", { class: "timeline-canvas" });
        inner.appendChild(canvas);
        wrap.appendChild(inner);
        tip = el("div", { class: "flame-tip timeline-tip" });
        built.append(bar, el("p", { class: "site", text: "Each thread's calls, callees under their callers, on the time " +
          "the report books (" + tr.timeline + "). Ctrl and the wheel or the buttons zoom, a drag or Shift and the " +
          "wheel pans, a double click zooms into a call, a click selects it; hover for figures." }), details, wrap, tip);
        ctx = canvas.getContext("2d");
        zoomIn.addEventListener("click", () => zoomAround(wrap.clientWidth / 2, 0.5));
        zoomOut.addEventListener("click", () => zoomAround(wrap.clientWidth / 2, 2));
        reset.addEventListener("click", () => zoomTo(0, span));
        wrap.addEventListener("scroll", () => render());
        wrap.addEventListener("wheel", (e) => {
          const r = canvas.getBoundingClientRect();
          if (e.ctrlKey || e.metaKey) {
            e.preventDefault();
            zoomAround(e.clientX - r.left, Math.pow(1.0015, e.deltaY));
          } else if (e.shiftKey || Math.abs(e.deltaX) > Math.abs(e.deltaY)) {
            e.preventDefault();
            const shift = ((e.shiftKey ? e.deltaY : e.deltaX) / wrap.clientWidth) * (t1 - t0);
            zoomTo(t0 + shift, t1 + shift);
          }
        }, { passive: false });
        canvas.addEventListener("mousedown", (e) => { drag = { x: e.clientX, t0, t1, moved: false }; });
        window.addEventListener("mouseup", () => { drag = null; });
        canvas.addEventListener("mousemove", (e) => {
          if (drag && e.buttons) {
            const dx = e.clientX - drag.x;
            if (Math.abs(dx) > 2) drag.moved = true;
            if (drag.moved) {
              const shift = (-dx / wrap.clientWidth) * (drag.t1 - drag.t0);
              zoomTo(drag.t0 + shift, drag.t1 + shift);
              tip.style.display = "none";
              return;
            }
          }
          const hit = at(e);
          if (!hit) { tip.style.display = "none"; return; }
          tip.textContent = describe(hit);
          tip.style.display = "block";
          const r = built.getBoundingClientRect();
          tip.style.left = Math.min(e.clientX - r.left + 12, r.width - 320) + "px";
          tip.style.top = e.clientY - r.top + 16 + "px";
        });
        canvas.addEventListener("mouseleave", () => { tip.style.display = "none"; });
        canvas.addEventListener("click", (e) => { if (!drag || !drag.moved) select(at(e)); });
        canvas.addEventListener("dblclick", (e) => {
          const hit = at(e);
          if (hit) zoomTo(hit.t.begin[hit.i], hit.t.begin[hit.i] + hit.t.dur[hit.i]);
        });
        main.replaceChildren(built);
        layout();
      }
      main.replaceChildren(built);
      render();
    },
    resize() { if (built && built.isConnected) render(); },
  };
}

if (data.trace) addView(timelineView());
