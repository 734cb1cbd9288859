#pragma once
// Reads the thread sections of a call-attributed report written with
// FMT_RECURSIONS, FMT_ADDRESS, FMT_MODULE, FMT_CALLERS and FMT_DEPTH only,
// into a form tests can compare.
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tupo.h"

constexpr int kReadableFormat = FMT_RECURSIONS | FMT_ADDRESS | FMT_MODULE | FMT_CALLERS | FMT_DEPTH;

struct CallSiteRow {
  int count = 0;
  std::string name;  // "caller + offset"
};

struct FunctionRow {
  int count = 0;
  int recursions = 0;
  std::string name;
  std::string module;  // module!file@line
  std::map<std::uint64_t, CallSiteRow> callers;
};

struct ThreadSection {
  int depth = 0;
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
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> cells = Cells(line);
    if (line.rfind("Profile for thread\t", 0) == 0) {
      section = &sections[static_cast<std::uint32_t>(std::stoul(cells.at(1)))];
      function = nullptr;
    } else if (line.empty()) {
      section = nullptr;  // a section ends with an empty line
      function = nullptr;
    } else if (section == nullptr || line.rfind("Count\t", 0) == 0) {
      continue;
    } else if (line.rfind("Max stack depth\t", 0) == 0) {
      section->depth = std::stoi(cells.at(1));
    } else if (!cells.at(0).empty()) {  // function row: count, recursions, address, name, module
      std::uint64_t address = std::stoull(cells.at(2), nullptr, 16);
      function = &section->functions[address];
      function->count = std::stoi(cells.at(0));
      function->recursions = std::stoi(cells.at(1));
      function->name = cells.at(3);
      function->module = cells.at(4);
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
