// The workers' states as operators read them: docs/output.md's table of what
// stop, exit and fork do in each state is the code's kWorkerStateRules, row
// for row, so that neither changes without the other.
#include "output/life/worker_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zelk::output {
namespace {

using Row = std::vector<std::string>;

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(' ');
  return std::string(text.substr(first, last - first + 1));
}

// "| a | b |" -> {"a", "b"}.
Row cells(std::string_view line) {
  Row row;
  line.remove_prefix(1);  // the leading '|'
  for (auto bar = line.find('|'); bar != std::string_view::npos; bar = line.find('|')) {
    row.push_back(trimmed(line.substr(0, bar)));
    line.remove_prefix(bar + 1);
  }
  return row;
}

// The rows of the first table after `heading` whose header row is `header`;
// empty when there is none.
std::vector<Row> markdown_table(std::istream& in, std::string_view heading, const Row& header) {
  std::vector<Row> rows;
  std::string line;
  bool in_section = false;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) {
      if (in_table) break;
      in_section = line == heading;
      continue;
    }
    if (!in_section) continue;
    if (!line.starts_with("|")) {
      if (in_table) break;
      continue;
    }
    Row row = cells(line);
    if (!in_table) {
      in_table = row == header;
      std::getline(in, line);  // the "| --- |" line under the header
      continue;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

TEST(WorkerStateRules, TheDocsTableIsTheCodesTable) {
  std::ifstream doc(ZELK_TEST_OUTPUT_DOC);
  ASSERT_TRUE(doc.is_open()) << ZELK_TEST_OUTPUT_DOC;
  const std::vector<Row> documented = markdown_table(
      doc, "## The workers' life", {"State", "What the worker is doing", "Stop", "Exit", "Fork"});

  std::vector<Row> in_code;
  for (const WorkerStateRules& rules : kWorkerStateRules) {
    in_code.push_back({std::string(rules.name), std::string(rules.doing), std::string(rules.stop),
                       std::string(rules.exit), std::string(rules.fork)});
  }
  ASSERT_EQ(documented.size(), in_code.size())
      << "docs/output.md, \"The workers' life\": one row per state, in WorkerState order";
  for (std::size_t index = 0; index < in_code.size(); ++index) {
    EXPECT_EQ(documented[index], in_code[index]) << "row " << index + 1;
  }
}

// The parser itself: a table elsewhere, or a changed column, is not taken.
TEST(WorkerStateRules, OnlyTheTableUnderItsHeadingAndHeaderIsRead) {
  const Row header = {"State", "Stop"};
  const struct {
    const char* name;
    const char* markdown;
    std::vector<Row> rows;
  } cases[] = {
      {"found",
       "# Doc\n## Life\ntext\n\n| State | Stop |\n| --- | --- |\n| idle | ends |\n\nmore\n",
       {{"idle", "ends"}}},
      {"under another heading", "## Other\n| State | Stop |\n| --- | --- |\n| idle | ends |\n", {}},
      {"another header", "## Life\n| State | Exit |\n| --- | --- |\n| idle | parks |\n", {}},
      {"ends at the next heading",
       "## Life\n| State | Stop |\n| --- | --- |\n| idle | ends |\n## Next\n| a | b |\n",
       {{"idle", "ends"}}},
  };
  for (const auto& row : cases) {
    std::istringstream in(row.markdown);
    EXPECT_EQ(markdown_table(in, "## Life", header), row.rows) << row.name;
  }
}

}  // namespace
}  // namespace zelk::output
