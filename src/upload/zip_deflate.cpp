/*
 * Compresses data block by block into raw deflate pieces that join, in order, into one stream. A
 * submitted block waits in a shared queue until a worker thread runs it through its own zlib
 * stream and marks it done, which releases the caller in wait. Output, CRC and status travel in
 * the block itself. Without worker threads, submit compresses before it returns.
 */
#include "src/upload/zip_deflate.h"

#include <sched.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <system_error>

namespace pelmora_desktop::upload::detail {

namespace {

constexpr int kLevel = 6;
constexpr int kMemLevel = 8;  // zlib's default
// Enough compressing threads to keep a large machine busy; with two blocks in flight per thread
// they hold about 2 * 2 * 16 blocks of 512 KiB at most.
constexpr unsigned kMaxThreads = 16;

// Compares the range with itself shifted by one byte: a zero first byte and equal neighbours mean
// all are zero. For 0 0 5, memcmp sets 0 0 against 0 5 and fails.
bool all_zero(const unsigned char* bytes, std::size_t size) {
  return size == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, size - 1) == 0);
}

}  // namespace

struct BlockDeflater::Stream {
  z_stream z{};
  int init_status = Z_OK;
};

BlockDeflater::BlockDeflater() : stream_(std::make_unique<Stream>()) {
  // Negative window bits give raw deflate, without the zlib header and trailer that would break up
  // the joined pieces.
  stream_->init_status =
      deflateInit2(&stream_->z, kLevel, Z_DEFLATED, -MAX_WBITS, kMemLevel, Z_DEFAULT_STRATEGY);
}

BlockDeflater::~BlockDeflater() {
  if (stream_->init_status == Z_OK) deflateEnd(&stream_->z);
}

void BlockDeflater::compress(DeflateBlock& block) {
  z_stream& z = stream_->z;
  block.output.clear();
  // A failed initialisation is reported here, through each block's status, as the constructor does
  // not throw for it.
  block.status = stream_->init_status;
  if (block.status != Z_OK) return;
  block.status = deflateReset(&z);
  if (block.status == Z_OK && block.dictionary_size > 0) {
    // The bytes ahead of the data serve as history, so matches can reach back across the block
    // border after the reset.
    block.status =
        deflateSetDictionary(&z, block.buffer.data(), static_cast<uInt>(block.dictionary_size));
  }
  if (block.status != Z_OK) return;
  // Starts from 0 and leaves out the dictionary, so it covers this block alone.
  block.crc = static_cast<std::uint32_t>(crc32_z(0, block.data(), block.data_size));

  z.next_in = const_cast<Bytef*>(block.data());
  z.avail_in = static_cast<uInt>(block.data_size);
  // A sync flush may add a few bytes past deflateBound's figure for a finished stream.
  block.output.resize(deflateBound(&z, block.data_size) + 16);
  std::size_t produced = 0;
  // A sync flush ends on a byte boundary with the stream still open; only the last block closes
  // it.
  const int flush = block.last ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    z.next_out = block.output.data() + produced;
    z.avail_out = static_cast<uInt>(block.output.size() - produced);
    const int rc = deflate(&z, flush);
    produced = block.output.size() - z.avail_out;
    if (rc == Z_STREAM_ERROR) {
      block.status = rc;
      return;
    }
    // A full buffer may hide pending output, so a sync flush counts as done only with room left. A
    // full 100-byte buffer grows to 200 and writing resumes at offset 100.
    const bool finished = block.last ? rc == Z_STREAM_END : z.avail_in == 0 && z.avail_out > 0;
    if (finished) break;
    block.output.resize(block.output.size() * 2);
  }
  block.output.resize(produced);
}

DeflateWorkers::DeflateWorkers(unsigned threads) {
  threads = std::min(threads, kMaxThreads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error&) {
      break;  // the ones started do the work
    }
  }
  if (threads_.empty()) inline_deflater_ = std::make_unique<BlockDeflater>();
}

DeflateWorkers::~DeflateWorkers() {
  // Every thread is told to stop before the first join, so they wind down together.
  for (auto& thread : threads_) thread.request_stop();
  work_ready_.notify_all();
  threads_.clear();  // joins
}

void DeflateWorkers::submit(DeflateBlock& block) {
  block.compressed = false;
  if (inline_deflater_) {
    compress(*inline_deflater_, block);
    block.compressed = true;
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Only the pointer is queued: the block must stay alive and untouched until wait returns.
    queue_.push_back(&block);
  }
  work_ready_.notify_one();
}

void DeflateWorkers::wait(const DeflateBlock& block) {
  std::unique_lock lock(mutex_);
  block_done_.wait(lock, [&] { return block.compressed; });
}

void DeflateWorkers::run(std::stop_token stop) {
  BlockDeflater deflater;
  for (;;) {
    DeflateBlock* block = nullptr;
    {
      std::unique_lock lock(mutex_);
      // Stopped means the writing failed or ended: what is still queued is not wanted.
      work_ready_.wait(lock, stop, [&] { return !queue_.empty(); });
      if (stop.stop_requested()) return;
      block = queue_.front();
      queue_.pop_front();
    }
    compress(deflater, *block);
    {
      std::lock_guard lock(mutex_);
      // Set under the mutex so that a waiter cannot miss it between its check and its sleep.
      block->compressed = true;
    }
    // Waiters for different blocks share this condition; waking just one could pick the wrong one.
    block_done_.notify_all();
  }
}

void DeflateWorkers::compress(BlockDeflater& deflater, DeflateBlock& block) {
  // Only a full middle block after zeros: an entry's first and last blocks are compressed as
  // they are, so the shortcut is exact.
  const bool zeros_after_zeros =
      block.dictionary_size == kDeflateWindowBytes && !block.last &&
      block.data_size == kDeflateBlockBytes &&
      all_zero(block.buffer.data(), kDeflateWindowBytes + kDeflateBlockBytes);
  try {
    if (zeros_after_zeros) {
      // Empty output means nothing is cached yet. The lock is not held while compressing, so two
      // workers may both fill the cache, with equal results.
      std::lock_guard lock(zeros_mutex_);
      if (!zeros_output_.empty()) {
        block.output = zeros_output_;
        block.crc = zeros_crc_;
        block.status = Z_OK;
        return;
      }
    }
    deflater.compress(block);
    if (zeros_after_zeros && block.status == Z_OK) {
      std::lock_guard lock(zeros_mutex_);
      zeros_output_ = block.output;
      zeros_crc_ = block.crc;
    }
  } catch (const std::bad_alloc&) {
    // An exception leaving a worker would end the process; as a status it reaches the caller.
    block.status = Z_MEM_ERROR;
  }
}

unsigned deflate_threads_for_this_machine() {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  const int count = ::sched_getaffinity(0, sizeof cores, &cores) == 0
                        ? CPU_COUNT(&cores)
                        : static_cast<int>(std::thread::hardware_concurrency());
  // A single core gives 0, which selects compression inside submit.
  return count > 1 ? static_cast<unsigned>(count) : 0;
}

}  // namespace pelmora_desktop::upload::detail
