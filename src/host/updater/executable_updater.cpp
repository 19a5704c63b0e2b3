/*
 * Asks the configured endpoints for a newer version, fetches the offered package and replaces the
 * executable with it once signature, signed version and platform have been checked. The public
 * methods give shared ownership of the updater to coroutine tasks, which await the transport and
 * move hashing and file work into blocking jobs. A package is either streamed straight into a
 * staged file, or kept in memory by a download and written out by a later install. Both paths end
 * in verify_and_commit, so both pass the same checks in the same order before the rename.
 */
#include "src/host/updater/detail/executable_updater.h"

#include <elf.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include <fmt/format.h>

#include "src/base/http/status_phrase.h"
#include "src/base/text/excerpt.h"
#include "src/host/updater/detail/staged_executable.h"
#include "src/host/updater/detail/update_manifest.h"

namespace pelmora_desktop::host {
namespace {

using Self = std::shared_ptr<ExecutableUpdater>;

// The unexpected value converts to an expected of whatever value type the caller returns, so one
// helper serves checks, downloads and installs alike.
std::unexpected<UpdateError> fail(UpdateError::Code code, std::string message) {
  return std::unexpected(UpdateError{code, std::move(message)});
}

// One manifest answer: no update, an offered update, or why the check failed.
std::expected<std::optional<Update>, UpdateError> read_answer(
    const TransportAnswer& answer, const ExecutableUpdater::Settings& settings) {
  // 204 is an answer, not a failure: check_task stops here with "no update", while any other
  // status but 200 makes it go on to the next endpoint.
  if (answer.status == 204) return std::nullopt;
  if (answer.status != 200) {
    return fail(UpdateError::Code::Check,
                "update manifest request failed with status " + http::status_text(answer.status));
  }
  auto manifest = read_update_manifest(answer.body);
  if (!manifest) {
    return fail(UpdateError::Code::Check,
                "invalid update manifest: " + base::excerpt(manifest.error()));
  }
  // Checked here so that a bad URL counts as a failed check and the next endpoint gets its turn;
  // fetch_package checks again because its update is handed in by the caller.
  if (!is_https_url(manifest->url)) {
    return fail(UpdateError::Code::Check,
                "update package URL is not https: " + base::excerpt(manifest->url));
  }
  // Precedence only: a version that differs in build metadata alone is no update.
  if (manifest->version <= settings.current_version) return std::nullopt;
  return Update{.current_version = settings.current_version.to_string(),
                .version = std::move(manifest->version_text),
                .download_url = std::move(manifest->url),
                .signature = std::move(manifest->signature),
                .raw_json = std::move(manifest->raw)};
}

// Used by the sink, which sees the status with a piece, and by fetch_package, which sees it at the
// end, so both report it in the same words.
UpdateError package_status_error(int status) {
  return {UpdateError::Code::Download,
          "update package request failed with status " + http::status_text(status)};
}

// Names the limit in MiB when it is a whole number of them: 268435456 is printed as "256 MiB",
// while 1000 is printed as "1000 bytes" instead of being rounded to 0 MiB.
UpdateError too_large(std::uint64_t limit) {
  constexpr std::uint64_t mib = std::uint64_t{1} << 20;
  return {UpdateError::Code::Download,
          limit % mib == 0 ? fmt::format("update package is larger than {} MiB", limit / mib)
                           : fmt::format("update package is larger than {} bytes", limit)};
}

// Shared by a package transfer's sink (on the transfer thread) and its task, which reads it only
// after the transfer has ended.
struct Transfer {
  std::shared_ptr<StagedExecutable> file;  // streamed here when set, else kept in `bytes`
  std::string bytes;
  // Bytes accepted so far; the sink keeps it at or below `limit`, which its subtraction relies on.
  std::uint64_t received = 0;
  std::uint64_t limit = max_package_bytes;
  UpdateChunkCallback on_chunk;
  std::optional<UpdateError> refusal;  // why the sink stopped the transfer
};

// Builds the callback that takes in the body. Its shared pointer keeps the transfer alive for as
// long as the transport holds the sink. To stop, it stores the typed error in `refusal` and gives
// the transport only the message, so fetch_package can later report the right code.
PieceSink sink_into(std::shared_ptr<Transfer> transfer) {
  return [transfer = std::move(transfer)](
             int status, std::optional<std::uint64_t> length,
             std::span<const char> piece) -> std::expected<void, std::string> {
    // Tested before anything is kept, so the body of an error answer never reaches the staged
    // file.
    if (status != 200) {
      transfer->refusal = package_status_error(status);
      return std::unexpected(transfer->refusal->message);
    }
    // Stops the transfer before a byte past the limit is kept.
    if ((length && *length > transfer->limit) ||
        piece.size() > transfer->limit - transfer->received) {
      transfer->refusal = too_large(transfer->limit);
      return std::unexpected(transfer->refusal->message);
    }
    transfer->received += piece.size();
    if (transfer->file) {
      if (auto written = transfer->file->write(piece); !written) {
        // A failed write is an Install error, not a Download one: the local file failed, not the
        // network.
        transfer->refusal = UpdateError{UpdateError::Code::Install, written.error()};
        return std::unexpected(transfer->refusal->message);
      }
    } else {
      transfer->bytes.append(piece.data(), piece.size());
    }
    // Progress is reported after the piece has been kept, and on the transfer thread, so the
    // callback must not assume the caller's thread. `length` stays empty when the total is
    // unknown.
    if (transfer->on_chunk) transfer->on_chunk(piece.size(), length);
    return {};
  };
}

// Fetches the package into `transfer`; `on_finished` runs once the whole body is there.
runtime::Task<std::expected<void, UpdateError>> fetch_package(Self self, std::string url,
                                                              std::shared_ptr<Transfer> transfer,
                                                              UpdateFinishedCallback on_finished) {
  if (!is_https_url(url)) {
    co_return fail(UpdateError::Code::Download,
                   "update package URL is not https: " + base::excerpt(url));
  }
  // The sink gets its own reference to the transfer; this task keeps another to read `refusal`
  // once the request has ended.
  auto request = self->transport().get_streamed(std::move(url), sink_into(transfer));
  auto status = co_await std::move(request);
  // Looked at before the request's own result: a sink that stops the transfer also makes the
  // request fail, and the generic message below would hide the real cause and its code.
  if (transfer->refusal) co_return std::unexpected(*transfer->refusal);
  if (!status) {
    co_return fail(UpdateError::Code::Download,
                   "update package request failed: " + base::excerpt(status.error().message));
  }
  // An answer without a body may never have called the sink, so its status has to be judged here
  // too.
  if (*status != 200) co_return std::unexpected(package_status_error(*status));
  // Signals the end of the download only. The signature has not been checked yet, and the update
  // can still fail after this call.
  if (on_finished) on_finished();
  co_return std::expected<void, UpdateError>{};
}

// What a package's signature must vouch for: the signature file's text and the offered version,
// copied out of the update for the blocking jobs.
struct Claim {
  std::string signature;
  std::string version;
};

// Copies just the two strings, so a job on another thread depends neither on the update nor on the
// task's frame.
Claim claim_of(const Update& update) {
  return {update.signature, update.version};
}

// The trusted comment's tab-separated fields must hold exactly one "version:" field naming the
// offered version, so that an older signed package cannot be offered as a newer one.
std::expected<void, UpdateError> check_signed_version(std::string_view comment,
                                                      std::string_view version) {
  constexpr std::string_view prefix = "version:";
  std::optional<std::string_view> signed_version;
  // Takes one field per round. For "timestamp:1\tversion:2.0.0" the first tab is at 11, so the
  // first field is "timestamp:1"; the rest has no tab, so substr takes all of it, the signed
  // version becomes "2.0.0" and the loop ends. An empty comment is one empty field and ends as
  // "names no version".
  for (std::string_view rest = comment;;) {
    const auto tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with(prefix)) {
      // A second field is refused even when it repeats the same version, so there is never a
      // question of which one counts.
      if (signed_version) {
        return fail(UpdateError::Code::Signature, "update signature names more than one version");
      }
      signed_version = field.substr(prefix.size());
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    return fail(
        UpdateError::Code::Signature,
        "update signature names no version (trusted comment: " + base::excerpt(comment) + ")");
  }
  // Compares text, not precedence: the signed version must be spelled exactly as in the manifest,
  // so "2.0" does not match "2.0.0".
  if (*signed_version != version) {
    return fail(UpdateError::Code::Signature, "update signature is for version " +
                                                  base::excerpt(*signed_version) + ", not " +
                                                  base::excerpt(version));
  }
  return {};
}

// The check common to both paths, whether the digest comes from memory or from the staged file:
// parse the signature text, verify it with the key, then compare the signed version.
std::expected<void, UpdateError> verify_digest(const MinisignPublicKey& key, const Claim& claim,
                                               const PackageDigest& digest) {
  auto signature = read_minisign_signature(claim.signature);
  if (!signature) return fail(UpdateError::Code::Signature, signature.error());
  if (auto verified = verify_package(key, *signature, digest); !verified) {
    return fail(UpdateError::Code::Signature, verified.error());
  }
  // Only now is the trusted comment known to be the key holder's.
  return check_signed_version(signature->trusted_comment, claim.version);
}

// Blocking. A correctly signed package of another platform must not replace this executable: the
// file must be a 64-bit little-endian x86-64 ELF executable (or position-independent one) for
// Linux or plain System V.
std::expected<void, UpdateError> check_platform(int fd) {
  Elf64_Ehdr header{};
  ssize_t n;
  do {
    // Reads at offset 0 whatever the file position is, which stands at the end after the package
    // has been written. The loop repeats a read that a signal interrupted.
    n = ::pread(fd, &header, sizeof header, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return fail(UpdateError::Code::Install,
                fmt::format("cannot read the downloaded update: {}", std::strerror(errno)));
  }
  const unsigned char* ident = header.e_ident;
  // The length test comes first, so a file shorter than the header is refused as a foreign package
  // before its fields are looked at.
  const bool ours = n == sizeof header && std::memcmp(ident, ELFMAG, SELFMAG) == 0 &&
                    ident[EI_CLASS] == ELFCLASS64 && ident[EI_DATA] == ELFDATA2LSB &&
                    ident[EI_VERSION] == EV_CURRENT &&
                    (ident[EI_OSABI] == ELFOSABI_SYSV || ident[EI_OSABI] == ELFOSABI_GNU) &&
                    (header.e_type == ET_EXEC || header.e_type == ET_DYN) &&
                    header.e_machine == EM_X86_64;
  if (!ours) {
    return fail(UpdateError::Code::Platform, fmt::format("update package is not a {}-{} executable",
                                                         update_target, update_arch));
  }
  return {};
}

// Blocking. The file is checked through the descriptor it was written with and then renamed, so
// what is installed is what was verified.
std::expected<void, UpdateError> verify_and_commit(StagedExecutable& file,
                                                   const MinisignPublicKey& key,
                                                   const Claim& claim) {
  // The steps run in a lambda so that each early return meets the single discard below. The order
  // matters: the rename comes last, when nothing is left to check.
  auto result = [&]() -> std::expected<void, UpdateError> {
    auto digest = hash_descriptor(file.descriptor());
    if (!digest) return fail(UpdateError::Code::Install, digest.error());
    if (auto verified = verify_digest(key, claim, *digest); !verified) return verified;
    if (auto platform = check_platform(file.descriptor()); !platform) return platform;
    if (auto committed = file.commit(); !committed) {
      return fail(UpdateError::Code::Install, committed.error());
    }
    return {};
  }();
  // Also reached when the commit itself fails, so a refused package does not stay behind as a
  // staged file.
  if (!result) file.discard();
  return result;
}

// Flattens the two layers of a blocking job's result. The outer error means that the job could not
// be carried out and becomes an Install error; the inner result is the job's own and passes
// through with its code unchanged.
template <class T>
std::expected<T, UpdateError> from_blocking(
    std::expected<std::expected<T, UpdateError>, runtime::IoError> result) {
  if (!result)
    return fail(UpdateError::Code::Install, "cannot install the update: " + result.error().message);
  return std::move(*result);
}

// A live staged file is written at least once a minute (the HTTP client's stall limit) and
// committed within seconds of its last byte.
constexpr std::chrono::minutes stale_staging_age{10};

// Tries the endpoints in order and stops at the first usable answer, be it an update or "no
// update". With two endpoints, a 500 from the first and a 204 from the second give "no update"; if
// both fail, the second one's error is reported, since each failure overwrites the last.
runtime::Task<std::expected<std::optional<Update>, UpdateError>> check_task(Self self) {
  const auto& settings = self->settings();
  // What an update cut short by the end of the process left behind goes first.
  auto cleaning = runtime::run_blocking([target = settings.executable] {
    StagedExecutable::remove_stale(target, stale_staging_age);
    return 0;
  });
  // The result is dropped on purpose: leftovers that cannot be removed must not keep the check
  // from running.
  std::ignore = co_await std::move(cleaning);
  const std::string current = settings.current_version.to_string();
  // Returned as it is only when the list is empty, which create already refuses.
  UpdateError failure{UpdateError::Code::Setup, "no update endpoint configured"};
  for (const std::string& endpoint : settings.endpoints) {
    auto request =
        self->transport().get(fill_endpoint(endpoint, update_target, update_arch, current));
    auto answer = co_await std::move(request);
    if (!answer) {
      failure = {UpdateError::Code::Check,
                 "update manifest request failed: " + base::excerpt(answer.error().message)};
      continue;
    }
    auto result = read_answer(*answer, settings);
    // Tests the expected, not the optional inside it, so an empty optional also ends the search.
    if (result) co_return result;
    failure = std::move(result.error());
  }
  co_return std::unexpected(std::move(failure));
}

// Creates the staged file, streams the package into it, then verifies and commits it. File work
// runs in blocking jobs, so the coroutine itself does not wait on the disk.
runtime::Task<std::expected<void, UpdateError>> download_and_install_task(
    Self self, Update update, UpdateChunkCallback on_chunk, UpdateFinishedCallback on_finished) {
  // The private file comes first: a directory we cannot write to fails before any download.
  auto create_job = [target = self->settings().executable]()
      -> std::expected<std::shared_ptr<StagedExecutable>, UpdateError> {
    auto staged = StagedExecutable::create(target);
    if (!staged) return fail(UpdateError::Code::Install, staged.error());
    // Ownership becomes shared because the sink, the discard job and the install job each hold the
    // file, on different threads.
    return std::shared_ptr<StagedExecutable>(std::move(*staged));
  };
  auto creating = runtime::run_blocking(std::move(create_job));
  auto created = from_blocking(co_await std::move(creating));
  if (!created) co_return std::unexpected(created.error());

  auto transfer = std::make_shared<Transfer>();
  // Setting `file` is what makes the sink stream to disk instead of filling `bytes`.
  transfer->file = std::move(*created);
  transfer->limit = self->settings().package_limit;
  transfer->on_chunk = std::move(on_chunk);
  auto fetching = fetch_package(self, update.download_url, transfer, std::move(on_finished));
  auto fetched = co_await std::move(fetching);
  if (!fetched) {
    // The transfer may still hold the file for a moment; remove it before reporting.
    auto discard_job = [file = transfer->file] {
      file->discard();
      return 0;
    };
    auto discarding = runtime::run_blocking(std::move(discard_job));
    std::ignore = co_await std::move(discarding);
    co_return fetched;
  }

  // Holding `self` keeps the public key alive while the job uses it by reference on a blocking
  // thread.
  auto install_job = [self, file = transfer->file, claim = claim_of(update)] {
    return verify_and_commit(*file, self->settings().public_key, claim);
  };
  auto installing = runtime::run_blocking(std::move(install_job));
  co_return from_blocking(co_await std::move(installing));
}

// Keeps the package in memory and hands it out only after its signature and signed version have
// been verified. The platform check waits for install, as it reads from a descriptor.
runtime::Task<std::expected<VerifiedPackage, UpdateError>> download_task(
    Self self, Update update, UpdateChunkCallback on_chunk, UpdateFinishedCallback on_finished) {
  auto transfer = std::make_shared<Transfer>();
  transfer->limit = self->settings().package_limit;
  transfer->on_chunk = std::move(on_chunk);
  auto fetching = fetch_package(self, update.download_url, transfer, std::move(on_finished));
  auto fetched = co_await std::move(fetching);
  if (!fetched) co_return std::unexpected(fetched.error());

  // The transfer has ended, so its buffer can be moved out. From here the bytes are const and
  // shared by the verify job and the returned package, which spares a copy of a possibly large
  // package.
  auto bytes = std::make_shared<const std::string>(std::move(transfer->bytes));
  auto verify_job = [self, bytes, claim = claim_of(update)] {
    return verify_digest(self->settings().public_key, claim, hash_package(*bytes));
  };
  auto verifying = runtime::run_blocking(std::move(verify_job));
  auto verified = from_blocking(co_await std::move(verifying));
  if (!verified) co_return std::unexpected(verified.error());
  co_return VerifiedPackage{std::move(bytes)};
}

// Writes a package kept in memory to a staged file and then takes the same last steps as the
// streamed path. The digest is computed again from the file, so the signature is checked against
// what reached the disk and against the update passed to this call.
runtime::Task<std::expected<void, UpdateError>> install_task(Self self, Update update,
                                                             VerifiedPackage package) {
  auto install_job = [self, bytes = std::move(package.bytes),
                      claim = claim_of(update)]() -> std::expected<void, UpdateError> {
    // Guards against a VerifiedPackage that holds no bytes, such as an empty or moved-from one.
    if (!bytes) return fail(UpdateError::Code::Install, "no downloaded package to install");
    auto file = StagedExecutable::create(self->settings().executable);
    if (!file) return fail(UpdateError::Code::Install, file.error());
    if (auto written = (*file)->write(*bytes); !written) {
      return fail(UpdateError::Code::Install, written.error());
    }
    return verify_and_commit(**file, self->settings().public_key, claim);
  };
  auto installing = runtime::run_blocking(std::move(install_job));
  co_return from_blocking(co_await std::move(installing));
}

}  // namespace

// Stops at the first endpoint that is not https and names it in the error. An empty list is a
// setup error too, as a check would have nothing to ask.
std::expected<void, UpdateError> ExecutableUpdater::check_endpoints(
    const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return fail(UpdateError::Code::Setup, "no update endpoint configured");
  for (const std::string& endpoint : endpoints) {
    if (!is_https_url(endpoint)) {
      return fail(UpdateError::Code::Setup, "update endpoint is not https: " + endpoint);
    }
  }
  return {};
}

std::expected<std::shared_ptr<ExecutableUpdater>, UpdateError> ExecutableUpdater::create(
    Settings settings, std::shared_ptr<UpdateTransport> transport) {
  if (auto usable = check_endpoints(settings.endpoints); !usable) {
    return std::unexpected(usable.error());
  }
  // The object must be owned by a shared_ptr from the start: the methods below call
  // shared_from_this, which throws without such an owner.
  return std::shared_ptr<ExecutableUpdater>(
      new ExecutableUpdater(std::move(settings), std::move(transport)));
}

// The task owns a reference to the updater, so the caller may drop its own while the check is
// still running.
runtime::Task<std::expected<std::optional<Update>, UpdateError>> ExecutableUpdater::check() {
  return check_task(shared_from_this());
}

// Arguments are taken by value and moved into the task, so nothing of the caller's has to outlive
// the call.
runtime::Task<std::expected<void, UpdateError>> ExecutableUpdater::download_and_install(
    Update update, UpdateChunkCallback on_chunk, UpdateFinishedCallback on_finished) {
  return download_and_install_task(shared_from_this(), std::move(update), std::move(on_chunk),
                                   std::move(on_finished));
}

runtime::Task<std::expected<VerifiedPackage, UpdateError>> ExecutableUpdater::download(
    Update update, UpdateChunkCallback on_chunk, UpdateFinishedCallback on_finished) {
  return download_task(shared_from_this(), std::move(update), std::move(on_chunk),
                       std::move(on_finished));
}

// Pass the same update the package was downloaded for: its signature and version are checked
// again, and those of another update fail.
runtime::Task<std::expected<void, UpdateError>> ExecutableUpdater::install(
    Update update, VerifiedPackage package) {
  return install_task(shared_from_this(), std::move(update), std::move(package));
}

}  // namespace pelmora_desktop::host
