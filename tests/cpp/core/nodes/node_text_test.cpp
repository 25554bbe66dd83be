#include "core/nodes/node_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::core {
namespace {

// Every length through the short-copy size classes and past the inline room,
// into a fresh text and into one whose buffer an earlier, longer text grew.
TEST(NodeText, KeepsEveryLengthExactly) {
  const std::size_t longest = NodeText::kInlineCapacity * 2 + 3;
  for (std::size_t size = 0; size <= longest; ++size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text.push_back(static_cast<char>('a' + (i * 7) % 26));

    NodeText fresh;
    fresh.assign(text);
    EXPECT_EQ(fresh.view(), text) << "fresh, size " << size;

    NodeText grown;
    grown.assign(std::string(longest + 10, '#'));
    grown.assign(text);
    EXPECT_EQ(grown.view(), text) << "after a longer text, size " << size;
  }
}

TEST(NodeText, HeapOnlyPastTheInlineRoom) {
  NodeText text;
  text.assign(std::string(NodeText::kInlineCapacity, 'x'));
  EXPECT_EQ(text.heap_capacity(), 0u);
  text.assign(std::string(NodeText::kInlineCapacity + 1, 'y'));
  EXPECT_EQ(text.heap_capacity(), NodeText::kInlineCapacity + 1);
  text.assign("short");  // the node keeps its buffer for the next long text
  EXPECT_EQ(text.view(), "short");
  EXPECT_EQ(text.heap_capacity(), NodeText::kInlineCapacity + 1);
}

}  // namespace
}  // namespace zelk::core
