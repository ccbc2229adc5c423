// Reading what the quillcast program wrote, for the tests that run it: whole files, its
// tab-separated tables and the numbers of its summary lines.
#pragma once

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ProcessSupport.h"

namespace tool_output {

using test_support::Quote;
using test_support::ReadText;

// pins.tsv, samples.tsv: one row of tab-separated fields per line.
inline std::vector<std::vector<std::string>> SplitTable(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::istringstream fieldsIn(line);
    std::string field;
    while (std::getline(fieldsIn, field, '\t')) fields.push_back(field);
    rows.push_back(fields);
  }
  return rows;
}

inline std::vector<std::vector<std::string>> ReadTable(const std::string& path) { return SplitTable(ReadText(path)); }

// The numbers of the summary line that starts with the prefix, in order ("unknown" is -1).
inline std::vector<long long> SummaryNumbers(const std::string& out, const std::string& prefix) {
  std::vector<long long> numbers;
  const size_t at = out.find("\n" + prefix);
  if (at == std::string::npos) return numbers;
  const size_t end = out.find('\n', at + 1);
  const std::string line = out.substr(at + 1, end - at - 1);
  for (size_t i = prefix.size(); i < line.size();) {
    if (std::isdigit(static_cast<unsigned char>(line[i]))) {
      size_t j = i;
      while (j < line.size() && std::isdigit(static_cast<unsigned char>(line[j]))) j++;
      numbers.push_back(std::atoll(line.substr(i, j - i).c_str()));
      i = j;
    } else if (line.compare(i, 7, "unknown") == 0) {
      numbers.push_back(-1);
      i += 7;
    } else {
      i++;
    }
  }
  return numbers;
}

}  // namespace tool_output
