// Linked into a wheel's module only (cmake/private_deps.cmake).
//
// GCC 12's static libstdc++ was built against a glibc that has
// __cxa_thread_atexit_impl (2.18 and later) and calls it to register each
// thread_local destructor. A wheel targets glibc 2.17, so the module brings
// its own, hidden, the way libstdc++ does where glibc has none: a list per
// thread behind a pthread key, run when the thread ends, and for the thread
// that loaded the module at exit(). Nothing here is exported (the module's
// version script keeps PyInit alone).
#include <pthread.h>

#include <cstdlib>
#include <new>

namespace {

struct Destructor {
  void (*run)(void*);
  void* object;
  Destructor* next;
};

pthread_key_t destructors_key;
pthread_once_t key_once = PTHREAD_ONCE_INIT;

// Latest first, as the objects were constructed in the opposite order.
void run_list(void* first) {
  auto* entry = static_cast<Destructor*>(first);
  while (entry != nullptr) {
    Destructor* next = entry->next;
    entry->run(entry->object);
    delete entry;
    entry = next;
  }
}

// The list of the thread calling exit(): pthread keys only end other threads.
void run_at_exit() {
  void* first = pthread_getspecific(destructors_key);
  pthread_setspecific(destructors_key, nullptr);
  run_list(first);
}

void make_key() {
  pthread_key_create(&destructors_key, run_list);
  std::atexit(run_at_exit);
}

}  // namespace

// NOLINTNEXTLINE(bugprone-reserved-identifier): the name libstdc++ calls
extern "C" __attribute__((visibility("hidden"))) int __cxa_thread_atexit_impl(void (*run)(void*),
                                                                              void* object,
                                                                              void* /*dso*/) {
  pthread_once(&key_once, make_key);
  auto* entry = new (std::nothrow)
      Destructor{run, object, static_cast<Destructor*>(pthread_getspecific(destructors_key))};
  if (entry == nullptr) return -1;
  pthread_setspecific(destructors_key, entry);
  return 0;
}
