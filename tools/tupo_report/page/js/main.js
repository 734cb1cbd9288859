// The page's header, its tabs (one per view, in the order the views were
// added) and the navigation: the address (#v=VIEW&f=FUNCTION) says what is
// shown, so that links and the browser's Back move between views.

const facts = document.getElementById("facts");
if (data.files.length) facts.appendChild(el("div", {}, [el("dt", { text: "Files" }), el("dd", { text: data.files.join(", ") })]));
for (const [k, v] of data.facts) facts.appendChild(el("div", {}, [el("dt", { text: k }), el("dd", { text: v })]));
const notes = document.getElementById("notes");
for (const n of data.notes) notes.appendChild(el("li", { text: n }));

const nav = document.getElementById("views");
for (const v of views) {
  const b = el("button", { type: "button", role: "tab", "data-view": v.id });
  if (v.html) b.innerHTML = v.html;
  else b.textContent = v.label;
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

let current = null;
function navigate(fromClick) {
  const state = parseHash();
  state.fromClick = fromClick;
  const view = views.find((v) => v.id === state.v) || views[0];
  if (!view) return;
  current = view;
  nav.querySelectorAll("button").forEach((b) => b.setAttribute("aria-selected", String(b.dataset.view === view.id)));
  view.show(state);
}

window.addEventListener("hashchange", () => navigate(true));
navigate(false);
let resizing = false;
window.addEventListener("resize", () => {
  if (resizing) return;
  resizing = true;
  requestAnimationFrame(() => { resizing = false; if (current && current.resize) current.resize(); });
});
document.body.dataset.ready = "1";
window.tupoReadyAt = performance.now();
