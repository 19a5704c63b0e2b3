#pragma once
// Deflate (level 6) of ZIP entry data in blocks that compress on several threads at once. Each
// block is primed with the 32 KiB of the entry before it and ends on a byte boundary (a sync
// flush; the entry's last block ends the stream), so that an entry's blocks joined in order are
// one raw deflate stream that every reader inflates. Used only inside the ZIP writer's blocking
// job.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace pelmora_desktop::upload::detail {

// How much of the data before a block deflate can refer back to.
inline constexpr std::size_t kDeflateWindowBytes = 32 * 1024;
// The data of one block: the unit of work of a compressing thread.
inline constexpr std::size_t kDeflateBlockBytes = 512 * 1024;

struct DeflateBlock {
  // The entry's previous `dictionary_size` bytes (0, or kDeflateWindowBytes after an entry's
  // first block), then the block's `data_size` bytes.
  std::vector<unsigned char> buffer;
  std::size_t dictionary_size = 0;
  std::size_t data_size = 0;
  bool last = false;  // ends the entry's stream

  // Set by compression.
  std::vector<unsigned char> output;
  std::uint32_t crc = 0;  // CRC-32 of the data
  int status = 0;         // zlib's Z_OK, or its failure
  bool compressed = false;

  const unsigned char* data() const { return buffer.data() + dictionary_size; }
};

// One zlib stream, reset for every block. One thread at a time.
class BlockDeflater {
 public:
  BlockDeflater();
  ~BlockDeflater();
  BlockDeflater(const BlockDeflater&) = delete;
  BlockDeflater& operator=(const BlockDeflater&) = delete;

  void compress(DeflateBlock& block);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// Compresses submitted blocks on `threads` threads of its own; with none, submit() compresses on
// the caller's thread. A full block of zeros after zeros (sparse files, zero-filled images)
// always compresses to the same bytes: those are computed once per writer and copied.
// The destructor stops and joins every thread; blocks not yet compressed are left as they are.
class DeflateWorkers {
 public:
  explicit DeflateWorkers(unsigned threads);
  ~DeflateWorkers();
  DeflateWorkers(const DeflateWorkers&) = delete;
  DeflateWorkers& operator=(const DeflateWorkers&) = delete;

  // How many threads were started (fewer than asked when the system refused one).
  unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // `block` must stay alive, untouched, until wait() returned for it or this object is gone.
  void submit(DeflateBlock& block);
  void wait(const DeflateBlock& block);

 private:
  void run(std::stop_token stop);
  void compress(BlockDeflater& deflater, DeflateBlock& block);

  std::mutex mutex_;
  std::condition_variable_any work_ready_;
  std::condition_variable block_done_;
  std::deque<DeflateBlock*> queue_;
  std::unique_ptr<BlockDeflater> inline_deflater_;

  std::mutex zeros_mutex_;
  std::vector<unsigned char> zeros_output_;  // empty until the first full block of zeros
  std::uint32_t zeros_crc_ = 0;

  std::vector<std::jthread> threads_;  // last: joined before the members above go
};

// The threads a writer uses: one per core this process may run on, none on a single core.
unsigned deflate_threads_for_this_machine();

}  // namespace pelmora_desktop::upload::detail
