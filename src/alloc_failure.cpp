// A failed memory allocation is no error value: the process writes one line on standard error and
// ends at once, without unwinding. Replaces the global operator new family; the nothrow forms still
// answer nullptr. Linked only into the program and the tests that check it (see
// src/CMakeLists.txt).

#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>

namespace {

[[noreturn]] void allocation_failed(std::size_t size) noexcept {
  // Nothing here may allocate: the line is put together on the stack.
  constexpr char prefix[] = "memory allocation of ";
  constexpr char suffix[] = " bytes failed\n";
  char line[sizeof prefix + 20 + sizeof suffix];
  char* end = line;
  for (char c : std::string_view(prefix)) {
    *end++ = c;
  }
  end = std::to_chars(end, line + sizeof line, size).ptr;
  for (char c : std::string_view(suffix)) {
    *end++ = c;
  }
  [[maybe_unused]] auto written =
      ::write(STDERR_FILENO, line, static_cast<std::size_t>(end - line));
  std::abort();
}

void* allocate(std::size_t size) noexcept {
  return std::malloc(size == 0 ? 1 : size);
}

void* allocate(std::size_t size, std::align_val_t alignment) noexcept {
  auto align = static_cast<std::size_t>(alignment);
  if (align < sizeof(void*)) {
    align = sizeof(void*);
  }
  void* memory = nullptr;
  return posix_memalign(&memory, align, size == 0 ? 1 : size) == 0 ? memory : nullptr;
}

// The standard loop: a new-handler installed by someone may free memory and let us try again.
template <class... Alignment>
void* allocate_or_end(std::size_t size, Alignment... alignment) {
  for (;;) {
    if (void* memory = allocate(size, alignment...)) {
      return memory;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      allocation_failed(size);
    }
    handler();
  }
}

// The nothrow forms give up where the throwing ones would end the process.
template <class... Alignment>
void* allocate_or_null(std::size_t size, Alignment... alignment) noexcept {
  for (;;) {
    if (void* memory = allocate(size, alignment...)) {
      return memory;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      return nullptr;
    }
    try {
      handler();
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate_or_end(size);
}
void* operator new[](std::size_t size) {
  return allocate_or_end(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_or_end(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_or_end(size, alignment);
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, alignment);
}

void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept {
  std::free(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(memory);
}
