// Names and source places too long for their cell: tupo_report/names.py
// made each one's shorter forms (the function's own name kept whole); the
// page shows the longest that fits. Forms never read as another name's,
// so names shown together stay apart whichever form each cell takes.

const MARKS = ["", ELLIPSIS, ELLIPSIS + "::"];
const formCache = new Map();

// The text with its edits (start, end, mark, ...) made, as names.render.
function applyEdits(text, edits) {
  let out = "", at = 0;
  for (let k = 0; k < edits.length; k += 3) {
    out += text.slice(at, edits[k]);
    let mark = MARKS[edits[k + 2]];
    if (mark && out.endsWith(ELLIPSIS) && mark.startsWith(ELLIPSIS)) mark = mark.slice(1);
    out += mark;
    at = edits[k + 1];
  }
  let rest = text.slice(at);
  if (rest.startsWith(ELLIPSIS) && out.endsWith(ELLIPSIS)) rest = rest.slice(1);
  return out + rest;
}
// A string's forms, longest first (the whole text first).
function formsOf(s) {
  let f = formCache.get(s);
  if (!f) {
    f = [S[s]];
    for (const edits of data.forms[s] || []) f.push(applyEdits(S[s], edits));
    formCache.set(s, f);
  }
  return f;
}
// The longest form of string s that fits width pixels in font, or null.
function fitting(s, width, font) {
  for (const t of formsOf(s)) if (measure(t, font) <= width) return t;
  return null;
}
// As fitting; where no form fits, the end of the shortest, which holds
// the function's own name (the cell clips what still does not fit).
function fitText(s, width, font) {
  const found = fitting(s, width, font);
  if (found !== null) return found;
  const f = formsOf(s), last = f[f.length - 1];
  let lo = 1, hi = last.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (measure(ELLIPSIS + last.slice(mid), font) <= width) hi = mid;
    else lo = mid + 1;
  }
  return ELLIPSIS + last.slice(lo);
}
// A long name or path as markup that breaks after its scope and path
// separators, not inside its words.
function breakable(text) {
  return esc(text).replace(/(::|\(|, |\\|\/)/g, "$1<wbr>");
}
