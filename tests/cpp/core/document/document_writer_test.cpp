/*
 * Pins down the exact bytes of a written document and the behaviour of the buffer that receives
 * them. Trees are recorded through TransactionCache and compared as whole JSON texts, once the
 * random guid has been replaced or cut off. The string escapes are run through two scanners that
 * must agree byte for byte. The remaining tests cover the buffer's ASCII flag, its growth and
 * reuse, and trees too deep for recursive code.
 */
#include "core/document/document_writer.h"

#include <gtest/gtest.h>

#include <vector>

#include "core/store/transaction_cache.h"

namespace zelk::core {
namespace {

// The document of a transaction ended now, with a fixed guid.
std::string ended_document(TransactionCache& cache, std::uint64_t id, std::string guid) {
  std::unique_ptr<Transaction> ended = cache.drop_transaction(id);
  EXPECT_NE(ended, nullptr);
  // ASSERT_NE needs a function returning void, so a missing transaction is reported above and
  // yields an empty text here instead of a null dereference.
  if (!ended) return {};
  ended->guid = std::move(guid);
  JsonBuffer out;
  write_document(*ended, out);
  return out.to_string();
}

// The child lasts 10.3 - 10.1 = 0.20000000000000107, and the root's exclusive time is its 0.5 less
// that, 0.29999999999999893. The digits are those of the double arithmetic, unrounded. The closed
// root stays in nodes_stack, and trace_node_count is 2 for the two closes.
TEST(DocumentWriter, WorkedExample) {
  TransactionCache cache;
  cache.set_transaction(1, "index", "/users");
  cache.push_current(1, 7, 10.0, {"view"});
  cache.push_current_external(
      1, 9, 10.1, {.host = "h", .port = 8080, .library = "L", .method = "GET", .path = "/p"});
  cache.pop_current(1, 9, 10.3);
  cache.pop_current(1, 7, 10.5);

  EXPECT_EQ(ended_document(cache, 1, "1f"),
            R"({"base_name":"index","nodes_stack":[{"type":"Func","node_id":7,"childrens":[)"
            R"({"type":"External","node_id":9,"childrens":[],"start_time":10.1,)"
            R"("end_time":10.3,"exclusive":0.20000000000000107,"node_count":0,)"
            R"("duration":0.20000000000000107,"host":"h","port":8080,"library":"L",)"
            R"("method":"GET","path":"/p"}],"start_time":10.0,"end_time":10.5,)"
            R"("exclusive":0.29999999999999893,"node_count":0,"duration":0.5,"func_name":"view"}],)"
            R"("trace_node_count":2,"guid":"1f","path":"/users"})");
}

// A node moves into its parent's childrens only when it is popped, so the open Cache node appears
// beside the root in nodes_stack, not inside it. Open nodes have end_time and duration 0.0; the
// root's exclusive is already -0.5, since the closed Database child's 0.5 has been taken off. The
// root's id is the largest 64-bit value, which must be printed unsigned, and the absent path and
// host come out as empty strings.
TEST(DocumentWriter, OpenNodesAndAllKinds) {
  TransactionCache cache;
  cache.set_transaction(2, "t", std::nullopt);
  cache.push_current(2, ~0ull, 1.0, {"root"});
  cache.push_current_database(2, 3, 2.0,
                              {.database_product = "X",
                               .database_name = "d",
                               .operation = "SELECT",
                               .target = "t",
                               .sql = "q"});
  cache.pop_current(2, 3, 2.5);
  cache.push_current_cache(2, 4, 3.0,
                           {.database_name = "0",
                            .host = "c",
                            .port = 6379,
                            .operation = "GET",
                            .database_product = "Redis"});

  EXPECT_EQ(ended_document(cache, 2, "0"),
            R"({"base_name":"t","nodes_stack":[)"
            R"({"type":"Func","node_id":18446744073709551615,"childrens":[)"
            R"({"type":"Database","node_id":3,"childrens":[],"start_time":2.0,"end_time":2.5,)"
            R"("exclusive":0.5,"node_count":0,"duration":0.5,"host":"","port":0,)"
            R"("database_product":"X","database_name":"d","operation":"SELECT","target":"t",)"
            R"("sql":"q"}],"start_time":1.0,"end_time":0.0,"exclusive":-0.5,"node_count":0,)"
            R"("duration":0.0,"func_name":"root"},)"
            R"({"type":"Cache","node_id":4,"childrens":[],"start_time":3.0,"end_time":0.0,)"
            R"("exclusive":0.0,"node_count":0,"duration":0.0,"host":"c","port":6379,)"
            R"("database_product":"Redis","database_name":"0","operation":"GET"}],)"
            R"("trace_node_count":1,"guid":"0","path":""})");
}

// Both scanners: the default one and the 8-byte one of targets without SSE2.
using StringWriter = void (*)(JsonBuffer&, std::string_view);
constexpr StringWriter kStringWriters[] = {&write_string, &write_string_in_words};

std::string json_of(StringWriter write, std::string_view raw) {
  JsonBuffer out(1);  // tiny on purpose: every write must ask for room
  write(out, raw);
  return out.to_string();
}

TEST(StringEscapes, Table) {
  struct Case {
    std::string_view raw;
    const char* json;
  };
  // The row with a zero byte passes its length, 3, because a view made from the bare literal would
  // end at that zero. In the first border row the quote is byte 7, the last of an 8-byte block,
  // and the newline is byte 16, the first after a 16-byte block.
  const Case cases[] = {
      {"plain/ascii", R"("plain/ascii")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f \x20", "\"\x7f \x20\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      // Not UTF-8: passed through byte for byte.
      {"\x80\xff\xc3(\xed\xa0\x80", "\"\x80\xff\xc3(\xed\xa0\x80\""},
      {"", R"("")"},
      // Escapes on both sides of 8- and 16-byte block borders.
      {"0123456\"89abcdef\n", R"("0123456\"89abcdef\n")"},
      {"0123456789abcde\\0123456789abcdef\x01", R"("0123456789abcde\\0123456789abcdef\u0001")"},
  };
  for (const StringWriter write : kStringWriters) {
    for (const Case& c : cases) EXPECT_EQ(json_of(write, c.raw), c.json);
  }
}

TEST(StringEscapes, EveryControlByte) {
  const char* const expected[0x20] = {
      R"(\u0000)", R"(\u0001)", R"(\u0002)", R"(\u0003)", R"(\u0004)", R"(\u0005)", R"(\u0006)",
      R"(\u0007)", R"(\b)",     R"(\t)",     R"(\n)",     R"(\u000b)", R"(\f)",     R"(\r)",
      R"(\u000e)", R"(\u000f)", R"(\u0010)", R"(\u0011)", R"(\u0012)", R"(\u0013)", R"(\u0014)",
      R"(\u0015)", R"(\u0016)", R"(\u0017)", R"(\u0018)", R"(\u0019)", R"(\u001a)", R"(\u001b)",
      R"(\u001c)", R"(\u001d)", R"(\u001e)", R"(\u001f)",
  };
  for (const StringWriter write : kStringWriters) {
    for (int c = 0; c < 0x20; ++c) {
      const char raw[] = {'a', static_cast<char>(c), 'b'};
      // The length is given explicitly: raw has no terminator, and for c = 0 its middle byte is
      // itself a zero.
      EXPECT_EQ(json_of(write, std::string_view(raw, 3)), std::string("\"a") + expected[c] + "b\"");
    }
  }
}

TEST(StringEscapes, EveryLengthAndPosition) {
  // Texts with a quote and a control byte at any two positions (or fewer):
  // every split between whole blocks, the overlapping last block, the
  // byte-by-byte tail after an escape, and the 64-byte runs of long texts
  // (lengths around one and two runs).
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 40; ++length) lengths.push_back(length);
  lengths.insert(lengths.end(), {63, 64, 65, 80, 127, 128, 129, 150});
  for (const StringWriter write : kStringWriters) {
    for (const std::size_t length : lengths) {
      // A position equal to length means that the byte is absent, so the last round has no escape
      // at all. With length 3, quote 1 and control 3 the text is x"x. When both positions coincide
      // the control byte wins, as it is tested first below.
      for (std::size_t quote = 0; quote <= length; ++quote) {
        for (std::size_t control = quote; control <= length; ++control) {
          std::string raw(length, 'x');
          std::string json;
          for (std::size_t i = 0; i < length; ++i) {
            if (i == control) {
              raw[i] = '\x01';
              json += R"(\u0001)";
            } else if (i == quote) {
              raw[i] = '"';
              json += R"(\")";
            } else {
              json += 'x';
            }
          }
          ASSERT_EQ(json_of(write, raw), '"' + json + '"')
              << "length " << length << ", quote at " << quote << ", control at " << control;
        }
      }
    }
  }
}

TEST(StringEscapes, NonAsciiNoted) {
  for (const StringWriter write : kStringWriters) {
    // 150 bytes are two runs of 64 and a tail of 22, so the accented byte visits every position of
    // each.
    for (std::size_t at = 0; at < 150; ++at) {  // past two 64-byte runs
      std::string raw(150, 'a');
      JsonBuffer plain;
      write(plain, raw);
      EXPECT_TRUE(plain.ascii());
      // A lone 0xe9 is not valid UTF-8; the flag depends on the byte being above 0x7f, not on a
      // well-formed character.
      raw[at] = '\xe9';
      JsonBuffer accented;
      write(accented, raw);
      EXPECT_FALSE(accented.ascii()) << "at " << at;
    }
  }
}

TEST(StringEscapes, HugeTextAsksForItsOwnSizeOnly) {
  // A text is never reserved for at six times its size up front: only
  // escapes grow the room, as they come.
  const std::string huge(8 << 20, 'f');
  JsonBuffer out(1);
  write_string(out, huge);
  EXPECT_EQ(out.size(), huge.size() + 2);
  // The limit is 16 MiB for this 8 MiB text; room for six bytes per character would be 48 MiB.
  EXPECT_LT(out.capacity(), 2 * huge.size());

  // The opposite extreme: each newline becomes two bytes, so 1,048,576 of them give 2,097,154 with
  // the quotes.
  std::string escapes(1 << 20, '\n');
  JsonBuffer escaped(1);
  write_string_in_words(escaped, escapes);
  EXPECT_EQ(escaped.size(), 2 * escapes.size() + 2);
}

TEST(DocumentWriter, ReusedBufferHoldsOnlyTheNewDocument) {
  // Declared before the transactions that are built on it, so that it is destroyed after them.
  NodePool pool;
  Transaction accented(pool, "caf\xc3\xa9", "/a", "1");
  Transaction plain(pool, "tea", "/b", "2");
  JsonBuffer out(1);
  write_document(accented, out);
  EXPECT_EQ(out.view(),
            "{\"base_name\":\"caf\xc3\xa9\",\"nodes_stack\":[],\"trace_node_count\":0,"
            "\"guid\":\"1\",\"path\":\"/a\"}");
  EXPECT_FALSE(out.ascii());
  // No clear() in between: write_document itself has to drop the earlier text and reset the ASCII
  // flag that the accented name turned off.
  write_document(plain, out);
  EXPECT_EQ(out.view(), R"({"base_name":"tea","nodes_stack":[],"trace_node_count":0,)"
                        R"("guid":"2","path":"/b"})");
  EXPECT_TRUE(out.ascii());
}

TEST(JsonBuffer, ClearKeepsMemoryUnlessOneDocumentGrewItHuge) {
  JsonBuffer out;
  out.append(std::string(100'000, 'x'));
  const std::size_t grown = out.capacity();
  out.clear();
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(out.capacity(), grown);

  // One byte past the retained limit is enough for clear() to give the large block up; the buffer
  // must still accept text afterwards.
  out.append(std::string(JsonBuffer::kRetainedCapacity + 1, 'y'));
  out.clear();
  EXPECT_LT(out.capacity(), JsonBuffer::kRetainedCapacity);
  out.append("after");
  EXPECT_EQ(out.view(), "after");
}

TEST(DeepTree, WriteAndDestroyWithoutRecursion) {
  // A chain 300,000 deep: recursion in writing or destruction would overflow the stack.
  constexpr std::uint64_t kDepth = 300'000;
  TransactionCache cache;
  cache.set_transaction(1, "deep", std::nullopt);
  for (std::uint64_t i = 1; i <= kDepth; ++i) cache.push_current(1, i, 0.0, {"f"});
  // Each pop returns the id of the parent, now the innermost open node. Node 1 is left open, so
  // the dump below is of a transaction still running.
  for (std::uint64_t i = kDepth; i >= 2; --i) ASSERT_EQ(cache.pop_current(1, i, 1.0), i - 1);
  JsonBuffer dumped;
  // Dumping leaves the transaction in the cache, which is why ended_document can still take it out
  // further down.
  ASSERT_TRUE(cache.dump_transaction(1, dumped));
  const std::string doc = dumped.to_string();
  // 299,999 closes, counted modulo 256.
  EXPECT_NE(doc.find(R"(],"trace_node_count":223,"guid":)"), std::string::npos);
  std::size_t opens = 0;
  for (char c : doc) opens += (c == '{');
  // One brace for each node and one for the document itself; no name here contains a brace.
  EXPECT_EQ(opens, kDepth + 1);
  // The two texts may differ only in the guid, so the dump is cut before it and completed with the
  // fixed one. Dropping the transaction also destroys the first deep tree.
  EXPECT_EQ(ended_document(cache, 1, "1"),
            doc.substr(0, doc.find(R"("guid":)")) + R"("guid":"1","path":""})");

  // A second deep transaction left open is destroyed with the cache.
  cache.set_transaction(2, "deep2", std::nullopt);
  for (std::uint64_t i = 1; i <= kDepth; ++i) cache.push_current(2, i, 0.0, {"f"});
  for (std::uint64_t i = kDepth; i >= 2; --i) cache.pop_current(2, i, 1.0);
}

}  // namespace
}  // namespace zelk::core
