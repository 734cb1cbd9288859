#pragma once
// Reads the thread sections of a call-attributed report written with
// FMT_ADDRESS and FMT_MODULE (any other columns, as the heading row names
// them), into a form tests can compare.
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tupo.h"

constexpr int kReadableFormat = FMT_RECURSIONS | FMT_ADDRESS | FMT_MODULE | FMT_CALLERS | FMT_DEPTH;
// With the tick and time columns as well, for tests that compare times.
constexpr int kTimedFormat = kReadableFormat | FMT_TICKS | FMT_TIME | FMT_HIER;

struct CallSiteRow {
  int count = 0;
  std::string name;  // "caller + offset"
};

struct FunctionRow {
  int count = 0;
  int recursions = 0;
  std::int64_t selfTicks = 0;  // with FMT_TICKS
  std::int64_t hierTicks = 0;  // with FMT_TICKS and FMT_HIER
  int hierMillis = 0;          // with FMT_TIME and FMT_HIER
  std::string name;
  std::string module;  // module!file@line
  std::map<std::uint64_t, CallSiteRow> callers;
};

struct ThreadSection {
  int depth = 0;
  // With time=samples: the samples the times rest on, and the ticks booked
  // to no function (-1: no such lines).
  std::int64_t samplesBooked = -1, samplesInHooks = -1, samplesUnread = -1;
  std::int64_t ticksInHooks = -1, ticksUnread = -1;
  std::map<std::uint64_t, FunctionRow> functions;
};

inline std::string Trim(const std::string& text) {
  std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
}

inline std::vector<std::string> Cells(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  std::istringstream in(line);
  while (std::getline(in, cell, '\t')) cells.push_back(Trim(cell));
  return cells;
}

// Thread id to section.
inline std::map<std::uint32_t, ThreadSection> ReadCapReport(const std::wstring& path) {
  std::map<std::uint32_t, ThreadSection> sections;
  std::ifstream file(path.c_str(), std::ios::binary);
  std::string line;
  ThreadSection* section = nullptr;
  FunctionRow* function = nullptr;
  std::map<std::string, std::size_t> column;  // heading to cell index
  auto cell = [&column](const std::vector<std::string>& cells, const char* heading) -> const std::string* {
    auto found = column.find(heading);
    return found == column.end() ? nullptr : &cells.at(found->second);
  };
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells = Cells(line);
    if (line.rfind("Profile for thread\t", 0) == 0) {
      section = &sections[static_cast<std::uint32_t>(std::stoul(cells.at(1)))];
      function = nullptr;
    } else if (line.empty()) {
      section = nullptr;  // a section ends with an empty line
      function = nullptr;
    } else if (section == nullptr) {
      continue;
    } else if (line.rfind("Count\t", 0) == 0) {
      column.clear();
      for (std::size_t i = 0; i < cells.size(); ++i) column[cells[i]] = i;
    } else if (line.rfind("Max stack depth\t", 0) == 0) {
      section->depth = std::stoi(cells.at(1));
    } else if (line.rfind("Samples (booked/in hooks/unread)\t", 0) == 0) {
      char slash;
      std::istringstream(cells.at(1)) >> section->samplesBooked >> slash >> section->samplesInHooks >> slash >>
          section->samplesUnread;
    } else if (line.rfind("Ticks (in hooks/unread)\t", 0) == 0) {
      char slash;
      std::istringstream(cells.at(1)) >> section->ticksInHooks >> slash >> section->ticksUnread;
    } else if (!cells.at(0).empty()) {  // function row
      function = &section->functions[std::stoull(*cell(cells, "Address"), nullptr, 16)];
      function->count = std::stoi(cells.at(0));
      if (const std::string* text = cell(cells, "Recursions")) function->recursions = std::stoi(*text);
      if (const std::string* text = cell(cells, "SelfTicks")) function->selfTicks = std::stoll(*text);
      if (const std::string* text = cell(cells, "HierTicks")) function->hierTicks = std::stoll(*text);
      if (const std::string* text = cell(cells, "HierTime")) function->hierMillis = std::stoi(*text);
      function->name = *cell(cells, "Function");
      function->module = *cell(cells, "Module");
    } else if (function != nullptr) {  // call-site row: blank cells, then count, address, name
      std::size_t i = 0;
      while (i < cells.size() && cells[i].empty()) ++i;
      CallSiteRow& site = function->callers[std::stoull(cells.at(i + 1), nullptr, 16)];
      site.count = std::stoi(cells.at(i));
      site.name = cells.at(i + 2);
    }
  }
  return sections;
}

// Whether a name cell names `function` ("Leaf", or "Leaf + 1f" for a call
// site), whatever the library appends as parameter list.
inline bool Names(const std::string& cell, const std::string& function) {
  if (cell.compare(0, function.size(), function) != 0) return false;
  return cell.size() == function.size() || cell[function.size()] == ' ' || cell[function.size()] == '(';
}

// The row of the function `name` names, or null.
inline const FunctionRow* FindNamed(const ThreadSection& section, const std::string& name) {
  for (const auto& entry : section.functions)
    if (Names(entry.second.name, name)) return &entry.second;
  return nullptr;
}
