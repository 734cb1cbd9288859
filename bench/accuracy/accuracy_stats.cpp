/*
 * Nothing here keeps state between calls. ParseCapReport cuts each report line at its tabs and
 * adds counts and ticks up by function name, so a function listed in several tables ends as one
 * entry. WriteReferenceRun and ReadReferenceRun are the two ends of one text format and have to
 * change together. Both readers reset their result first and may leave it partly filled on
 * failure, so it counts only after they return true. Distance and FitResidue work on plain vectors
 * that the caller has put in one common function order.
 */
#include "accuracy_stats.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>

namespace accuracy {

double Distance(const std::vector<double>& a, const std::vector<double>& b) {
  const double none = std::numeric_limits<double>::quiet_NaN();
  if (a.size() != b.size()) return none;
  double sumA = 0, sumB = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    sumA += a[i];
    sumB += b[i];
  }
  // Negated comparisons, so that a NaN sum is turned away along with zero and negative ones.
  if (!(sumA > 0) || !(sumB > 0)) return none;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::fabs(a[i] / sumA - b[i] / sumB);
  // A share that one function gains is lost by others, so each difference is counted twice.
  // Weights 3, 1 against 1, 1 give |0.75 - 0.5| + |0.25 - 0.5| = 0.5, a distance of 0.25.
  return sum / 2;
}

namespace {

std::string Trim(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The result has at least one cell, even for an empty line, so callers may read cells[0]
// unchecked; a trailing tab adds an empty last cell.
std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    cells.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return cells;
    start = tab + 1;
  }
}

bool Integer(const std::string& cell, std::int64_t& value) {
  const std::string text = Trim(cell);
  // Without this a blank cell would pass as 0, since strtoll stops at once on the terminator
  // tested below.
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0';
}

int IndexOf(const std::vector<std::string>& cells, const char* name) {
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (Trim(cells[i]) == name) return static_cast<int>(i);
  return -1;
}

}  // namespace

bool ParseCapReport(std::istream& in, BookedReport& report, std::string& error) {
  report = BookedReport();
  std::string line;
  int number = 0, ticksColumn = -1, nameColumn = -1, countColumn = -1, addressColumn = -1;
  // Stays valid while rows are added, as inserting into a std::map does not move its other
  // elements.
  BookedFunction* function = nullptr;  // the row the call-site rows belong to
  bool inTable = false, closed = false;
  auto fail = [&](const std::string& why) {
    error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A byte-order mark left in place would keep the first line from matching the prefixes below.
    if (number == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    if (line.compare(0, 28, "Profile report generated in ") == 0) {
      closed = true;
      break;
    }
    const std::vector<std::string> cells = Cells(line);
    // The prefix compared includes the tab, which guarantees that cells[1] exists; the same holds
    // for the next branch.
    if (line.compare(0, 18, "gMicroSecsPerTick\t") == 0) {
      report.microSecsPerTick = std::strtod(cells[1].c_str(), nullptr);
    } else if (line.compare(0, 24, "Ticks (in hooks/unread)\t") == 0) {
      std::int64_t hooks = 0, unread = 0;
      // A cell such as "12/5" adds 17. One without a slash or with an unreadable number is passed
      // over, not treated as an error.
      const std::size_t slash = cells[1].find('/');
      if (slash != std::string::npos && Integer(cells[1].substr(0, slash), hooks) &&
          Integer(cells[1].substr(slash + 1), unread))
        report.unbookedTicks += hooks + unread;
    } else if (Trim(cells[0]) == "Count") {
      // The heading is recognised by its first cell, hence column 0. The other columns are looked
      // up afresh at each heading, so tables may differ in layout.
      countColumn = 0;
      ticksColumn = IndexOf(cells, "SelfTicks");
      nameColumn = IndexOf(cells, "Function");
      addressColumn = IndexOf(cells, "Address");
      if (ticksColumn < 0) return fail("the table has no SelfTicks column");
      if (nameColumn < 0) return fail("the table has no Function column");
      inTable = true;
    } else if (inTable && line.empty()) {
      // Has to be tested before the call-site branch, which would reject an empty line. Until the
      // next heading, lines that match no prefix are ignored.
      inTable = false;
    } else if (inTable && !Trim(cells[0]).empty()) {
      const std::size_t needed = static_cast<std::size_t>(std::max(ticksColumn, nameColumn)) + 1;
      std::int64_t count = 0, ticks = 0;
      if (cells.size() < needed || !Integer(cells[countColumn], count) || !Integer(cells[ticksColumn], ticks))
        return fail("a function row does not fit its table's heading");
      function = &report.functions[Trim(cells[nameColumn])];
      // Added, not assigned: the same function may have a row in more than one table.
      function->count += count;
      function->selfTicks += ticks;
    } else if (inTable) {
      // A call-site row: blank cells, then its count where the names begin
      // and the caller's names after it.
      std::size_t at = 0;
      while (at < cells.size() && Trim(cells[at]).empty()) ++at;
      // With an Address column, one more cell stands between the count and the name: a count in
      // cell 3 has its caller in cell 5, otherwise in cell 4.
      const std::size_t name = at + (addressColumn >= 0 ? 2 : 1);
      std::int64_t count = 0;
      if (!function || name >= cells.size() || !Integer(cells[at], count))
        return fail("a call-site row does not fit its table's heading");
      std::string caller = Trim(cells[name]);
      const std::size_t offset = caller.find(" + ");
      if (offset != std::string::npos) caller.erase(offset);
      // With offsets cut off, sites in one caller merge: 3 calls from "Main + 2a" and 4 from "Main
      // + 40" make 7 for "Main".
      function->callers[caller] += count;
    }
  }
  if (!closed) return fail("the report ends before its closing line");
  if (!(report.microSecsPerTick > 0)) {
    error = "the header gives no gMicroSecsPerTick";
    return false;
  }
  return true;
}

void WriteReferenceRun(std::ostream& out, const ReferenceRun& run) {
  // Seventeen significant digits bring a double back unchanged when it is read again.
  out.precision(17);
  out << "seconds " << run.seconds << "\n"
      << "passes " << run.passes << "\n"
      << "unattributed " << run.unattributed << "\n"
      << "outside " << run.outside << "\n"
      << "failed " << run.failed << "\n";
  for (const auto& function : run.counts) out << "function " << function.first << " " << function.second << "\n";
  // Lets the reader tell a complete file from one cut short; it accepts nothing without this line.
  out << "end\n";
}

bool ReadReferenceRun(std::istream& in, ReferenceRun& run, std::string& error) {
  run = ReferenceRun();
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    std::string key;
    fields >> key;
    bool ok = true;
    if (key == "end") return true;
    if (key == "seconds")
      ok = static_cast<bool>(fields >> run.seconds);
    else if (key == "passes")
      ok = static_cast<bool>(fields >> run.passes);
    else if (key == "unattributed")
      ok = static_cast<bool>(fields >> run.unattributed);
    else if (key == "outside")
      ok = static_cast<bool>(fields >> run.outside);
    else if (key == "failed")
      ok = static_cast<bool>(fields >> run.failed);
    else if (key == "function") {
      std::string name;
      std::uint64_t count = 0;
      // Names are read up to white space, so a function name containing a space would not survive
      // the round trip.
      ok = static_cast<bool>(fields >> name >> count);
      if (ok) run.counts[name] += count;
    } else
      ok = false;
    // An unknown key or an empty line ends the reading as surely as a bad number does.
    if (!ok) {
      error = "unreadable line: " + line;
      return false;
    }
  }
  error = "the reference's output ends early";
  return false;
}

Residue FitResidue(const std::vector<double>& excess, const std::vector<double>& received,
                   const std::vector<double>& made) {
  // The normal equations of the two-parameter fit without intercept.
  double rr = 0, rm = 0, mm = 0, re = 0, me = 0;
  const std::size_t n = std::min(excess.size(), std::min(received.size(), made.size()));
  for (std::size_t i = 0; i < n; ++i) {
    rr += received[i] * received[i];
    rm += received[i] * made[i];
    mm += made[i] * made[i];
    re += received[i] * excess[i];
    me += made[i] * excess[i];
  }
  const double determinant = rr * mm - rm * rm;
  // The determinant is compared relative to rr * mm, so the test does not depend on how large the
  // call counts are. Received 1, 2 and made 2, 4 give 5 * 20 - 10 * 10 = 0, which cannot be
  // solved; with no calls at all, 0 > 0 fails too.
  if (!(std::fabs(determinant) > 1e-9 * rr * mm)) {
    const double none = std::numeric_limits<double>::quiet_NaN();
    return {none, none};
  }
  // Cramer's rule. Received 1, 1, made 0, 1 and excess 2, 5 give rr 2, rm 1, mm 1, re 7, me 5 and
  // determinant 1, so callee is 7 - 5 = 2 and caller 10 - 7 = 3.
  return {(re * mm - me * rm) / determinant, (me * rr - re * rm) / determinant};
}

std::string KindOf(const std::string& name) { return name.substr(0, name.find('_')); }

}  // namespace accuracy
