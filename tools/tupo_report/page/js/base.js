// tupo-report's page: renders the profile held in #profile-data (its
// fields are described in tupo_report/payload.py). This file: the data and
// the helpers every other file uses.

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
// A time per call: two decimals below 10, one below 1000, else none (as top).
function perCallText(value) {
  if (value === null || value === undefined) return "-";
  const a = Math.abs(value);
  return value.toFixed(a < 10 ? 2 : a < 1000 ? 1 : 0);
}
// A share in percent, never above 100 (rounding can add up past it).
function percentText(value) {
  return value === null || value === undefined ? "-" : Math.min(value, 100).toFixed(1);
}

// Text widths in a font, measured once per text.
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

// The page's views: each file that makes one registers it here, in the
// order of the tabs ({id, label, html (optional: the tab's markup),
// show(state), resize()}).
const views = [];
function addView(view) { views.push(view); }
const main = document.getElementById("main");
