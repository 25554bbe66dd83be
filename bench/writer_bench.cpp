// The document writer without Python: nanoseconds per float and per
// document of a 10,000-node mixed tree (the tree of bench/dump_vs_orjson.py),
// written into a reused buffer. Best of several rounds.
// Run: build/bench/bench/writer_bench [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/document/document_writer.h"
#include "core/document/float_format.h"
#include "core/nodes/node_builders.h"

namespace {

using namespace zelk::core;

volatile std::size_t g_sink;  // keeps the optimizer from dropping the work

// Takes the minimum over the rounds, not the mean, since an interruption can only lengthen a
// round; the slower first round, which may still be growing a buffer, drops out too. With rounds
// at 0 or below, work never runs and the result stays 1e300.
template <class Work>
double best_ns(int rounds, Work&& work) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    best = std::min(best, std::chrono::duration<double, std::nano>(elapsed).count());
  }
  return best;
}

// Times of today (17 digits, point after 10) and their small differences.
std::vector<double> times_and_durations() {
  // A fixed seed gives the same values on each run, so results can be compared.
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> step(1e-6, 4e-4);
  std::vector<double> values;
  double now = 1765843200.0;
  for (int i = 0; i < 100'000; ++i) {
    const double start = now += step(random);
    const double end = now += step(random);
    values.push_back(start);
    values.push_back(end);
    // Doubles near 1.77e9 lie 2^-22 (about 2.4e-7) apart, so this difference is a multiple of
    // that, not the exact step drawn.
    values.push_back(end - start);
  }
  return values;
}

// The pool must stay declared before txn: members are initialized in order, txn is built from the
// pool, and it is destroyed first.
struct Tree {
  NodePool pool;
  Transaction txn{pool, "GET /books/{id}", "/books/2", "f2c682bc7f50c2f4"};
};

// Builds exactly `nodes` nodes for any count from 1: a root, handlers under it, up to three
// helpers in each, and four leaves per helper. Each push is matched by a pop with the same id,
// innermost first.
void build_tree(Tree& tree, int nodes) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> step(1e-6, 4e-4);
  double now = 1765843200.0;
  auto tick = [&] { return now += step(random); };
  std::uint64_t id = 139901052200000;
  int count = 0;
  Transaction& t = tree.txn;
  // Pushes and pops one childless node; `func` below leaves its node open and returns the id for
  // the caller to pop.
  auto leaf = [&](int kind, int i) {
    const std::uint64_t nid = id += 16;
    switch (kind) {
      case 0:
        t.push(new_database_node(
            tree.pool, nid, tick(),
            {.database_product = "PostgreSQL",
             .database_name = "shop",
             .host = "db.internal",
             .port = 5432,
             .operation = "SELECT",
             .target = "books",
             .sql = "SELECT id, title, author, price FROM books WHERE id = %s AND shelf = %s"}));
        break;
      case 1:
        t.push(new_cache_node(tree.pool, nid, tick(),
                              {.database_name = "0",
                               .host = "cache.internal",
                               .port = 6379,
                               .operation = "GET",
                               .database_product = "Redis"}));
        break;
      case 2: {
        const std::string path = "/prices/" + std::to_string(i);
        t.push(new_external_node(tree.pool, nid, tick(),
                                 {.host = "prices.internal",
                                  .port = 8080,
                                  .library = "urllib3",
                                  .method = "GET",
                                  .path = path}));
        break;
      }
      default: {
        const std::string name = "shop.models.Book.format_price_" + std::to_string(i % 50);
        t.push(new_func_node(tree.pool, nid, tick(), {name}));
      }
    }
    ++count;
    t.pop(nid, tick());
  };
  auto func = [&](const std::string& name) {
    const std::uint64_t nid = id += 16;
    t.push(new_func_node(tree.pool, nid, tick(), {name}));
    ++count;
    return nid;
  };
  const std::uint64_t root = func("shop.wsgi.Application.__call__");
  for (int i = 0; count < nodes;) {
    const std::uint64_t handler = func("shop.views.BookView.get_" + std::to_string(i % 20));
    // A helper and its leaves add 5 nodes; asking for 6 leaves room for one more. For 10,000, 624
    // full handlers of 16 bring the count to 9985, the next one with two helpers to 9996, three
    // empty handlers to 9999, and the single leaf below to 10,000.
    for (int h = 0; h < 3 && count + 6 <= nodes; ++h, ++i) {
      const std::uint64_t helper =
          func("shop.services.Catalogue.find_book_" + std::to_string(i % 30));
      for (int kind = 0; kind < 4; ++kind) leaf(kind, i);
      t.pop(helper, tick());
    }
    // Closed before the filler leaf, which is thus pushed with only the root open.
    t.pop(handler, tick());
    while (count + 1 >= nodes && count < nodes) leaf(3, i);
  }
  t.pop(root, tick());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;

  const std::vector<double> values = times_and_durations();
  char text[kMaxFloatText];
  const double float_ns = best_ns(rounds, [&] {
    // Summed in a plain local, so the timed loop makes one volatile store per round, not one per
    // value.
    std::size_t sink = 0;
    for (double v : values) sink += static_cast<std::size_t>(format_float(text, v) - text);
    g_sink = sink;
  });
  std::printf("format_float:   %6.1f ns per time or duration\n",
              float_ns / static_cast<double>(values.size()));

  Tree tree;
  build_tree(tree, 10'000);
  // Declared outside the timed work so its capacity carries over between rounds; the size printed
  // below is taken as that of one document.
  JsonBuffer out;
  const double doc_ns = best_ns(rounds, [&] {
    write_document(tree.txn, out);
    g_sink = out.size();
  });
  // Bytes per microsecond equal MB/s: 2,000,000 bytes in 4,000 us print as 500.
  std::printf("write_document: %6.0f us per 10,000-node document (%.2f MB, %.0f MB/s)\n",
              doc_ns / 1e3, static_cast<double>(out.size()) / 1e6,
              static_cast<double>(out.size()) / (doc_ns / 1e3));
}
