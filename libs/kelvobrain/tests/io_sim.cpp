/*
 * Implements the in-memory test file system. Each SimFile handle shares a Node with the directory
 * map, so reads and writes go straight to that node's live data, and each write or truncate is
 * also queued as a pending op. A file sync copies the live data into the durable copy, and
 * sync_directory copies the current names into the durable directory map. restart rebuilds both
 * maps from the durable state, replays a random subset of pending ops, and bumps a generation so
 * that handles opened earlier fail with EIO. count numbers writes and syncs under mu_ and decides
 * which faults fire, while hooks run before mu_ is taken.
 */
#include "io_sim.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <set>

namespace kelvobrain::io {
namespace {

StoreError eio() { return StoreError::io_errno(EIO); }

// Writes bytes at offset and zero-fills any gap past the current end. For example, 4 bytes of data
// with offset 6 and 2 new bytes grow to 8, with bytes 4 and 5 zero. Used both for live writes and
// for replaying pending ops in restart.
void apply(codec::Bytes& data, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  const std::size_t end = static_cast<std::size_t>(offset) + bytes.size();
  if (data.size() < end) data.resize(end, 0);
  std::memcpy(data.data() + offset, bytes.data(), bytes.size());
}

}  // namespace

// A handle onto one shared Node. generation_ records the file system generation at open, so the
// handle stops working at the next restart.
class SimFile final : public File {
 public:
  SimFile(SimFileSystem& fs, std::string path, std::shared_ptr<SimFileSystem::Node> node,
          bool writable, std::uint64_t generation)
      : fs_(fs),
        path_(std::move(path)),
        node_(std::move(node)),
        writable_(writable),
        generation_(generation) {}

  // Releases the lock only if this handle still belongs to the current generation. After a restart
  // the node's lock was already cleared and may since have been taken by a newer handle.
  ~SimFile() override {
    std::lock_guard lock(fs_.mu_);
    if (holds_lock_ && generation_ == fs_.generation_) node_->locked = false;
  }

  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    // The hook runs before mu_ is taken, so a test can block this thread inside it without
    // stalling callers on other threads.
    fs_.notify(SimFileSystem::Event::Read, path_);
    std::lock_guard lock(fs_.mu_);
    ZV_TRY(fs_.check_alive(generation_));
    const auto& data = node_->data;
    // Reads at or past the end return 0 bytes rather than an error; otherwise the count is clamped
    // to what remains.
    if (offset >= data.size()) return std::size_t{0};
    const std::size_t n = std::min<std::size_t>(buf.size(), data.size() - offset);
    std::memcpy(buf.data(), data.data() + offset, n);
    return n;
  }

  Result<void> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    fs_.notify(SimFileSystem::Event::Write, path_);
    std::lock_guard lock(fs_.mu_);
    ZV_TRY(fs_.check_alive(generation_));
    // A write on a read-only handle returns before count, so it neither advances the write counter
    // nor triggers an armed fault.
    if (!writable_) return err(StoreError::io_errno(EBADF));
    const auto fault = fs_.count(SimFileSystem::Op::Write);
    if (fault) {
      switch (*fault) {
        case SimFileSystem::FaultKind::Eio:
          return err(eio());
        case SimFileSystem::FaultKind::Enospc:
          return err(StoreError::io_errno(ENOSPC));
        // count has already set cut_, so this write and every later operation fail until restart.
        case SimFileSystem::FaultKind::PowerCut:
          return err(eio());
        // Half is rounded down: a 5-byte write keeps 2 bytes. Those bytes land in data and pending
        // like a normal write, and only then is ENOSPC returned.
        case SimFileSystem::FaultKind::ShortWrite:
          data = data.first(data.size() / 2);
          write_locked(offset, data);
          return err(StoreError::io_errno(ENOSPC));
      }
    }
    write_locked(offset, data);
    return {};
  }

  Result<void> sync(SyncKind kind) override {
    fs_.notify(SimFileSystem::Event::Sync, path_);
    std::lock_guard lock(fs_.mu_);
    ZV_TRY(fs_.check_alive(generation_));
    // Counted before the fault check, so a data sync that faults still shows in data_sync_count.
    if (kind == SyncKind::Data) ++fs_.data_syncs_;
    if (const auto fault = fs_.count(SimFileSystem::Op::Sync)) {
      return err(*fault == SimFileSystem::FaultKind::Enospc ? StoreError::io_errno(ENOSPC) : eio());
    }
    // Only this file's content becomes durable; a new or renamed name still needs sync_directory
    // to survive restart.
    node_->durable = node_->data;
    node_->pending.clear();
    return {};
  }

  Result<std::uint64_t> size() override {
    fs_.notify(SimFileSystem::Event::Size, path_);
    std::lock_guard lock(fs_.mu_);
    ZV_TRY(fs_.check_alive(generation_));
    return static_cast<std::uint64_t>(node_->data.size());
  }

  Result<void> truncate(std::uint64_t length) override {
    fs_.notify(SimFileSystem::Event::Truncate, path_);
    std::lock_guard lock(fs_.mu_);
    ZV_TRY(fs_.check_alive(generation_));
    if (!writable_) return err(StoreError::io_errno(EINVAL));
    node_->data.resize(static_cast<std::size_t>(length), 0);
    // Queued with the new length in offset, so restart can replay the truncate in order with the
    // writes.
    node_->pending.push_back({true, length, {}});
    return {};
  }

  Result<void> try_lock_exclusive() override {
    std::lock_guard lock(fs_.mu_);
    ZV_TRY(fs_.check_alive(generation_));
    // Relocking by the holder does nothing; any other handle on the same node gets the would-block
    // error.
    if (holds_lock_) return {};
    if (node_->locked) return err(would_block_error());
    node_->locked = holds_lock_ = true;
    return {};
  }

  Result<void> unlock() override {
    std::lock_guard lock(fs_.mu_);
    ZV_TRY(fs_.check_alive(generation_));
    if (holds_lock_) node_->locked = holds_lock_ = false;
    return {};
  }

 private:
  void write_locked(std::uint64_t offset, std::span<const std::uint8_t> data) {
    apply(node_->data, offset, data);
    node_->pending.push_back({false, offset, codec::Bytes(data.begin(), data.end())});
  }

  SimFileSystem& fs_;
  std::string path_;
  std::shared_ptr<SimFileSystem::Node> node_;
  bool writable_;
  bool holds_lock_ = false;
  std::uint64_t generation_;
};

std::optional<SimFileSystem::FaultKind> SimFileSystem::count(Op op) {
  // Writes and syncs have separate counters, and sync_directory shares the sync counter with file
  // syncs. Example: arm(Write, 3, Eio) lets writes 1 and 2 through, fails write 3, then clears the
  // arming so write 4 succeeds. If sticky, write 3 and every later write fail.
  const std::uint64_t n = op == Op::Write ? ++writes_ : ++syncs_;
  if (!armed_ || armed_->op != op || n < armed_->nth) return std::nullopt;
  if (n > armed_->nth && !armed_->sticky) return std::nullopt;
  const FaultKind kind = armed_->kind;
  if (!armed_->sticky) armed_.reset();
  // A power cut stays in cut_ whether or not the fault is sticky, so check_alive fails everything
  // afterwards.
  if (kind == FaultKind::PowerCut) cut_ = true;
  return kind;
}

Result<void> SimFileSystem::check_alive(std::uint64_t generation) const {
  if (cut_ || generation != generation_) return err(eio());
  return {};
}

void SimFileSystem::arm(Op op, std::uint64_t nth, FaultKind kind, bool sticky) {
  std::lock_guard lock(mu_);
  // Counters restart from zero so that nth counts from this call.
  writes_ = syncs_ = data_syncs_ = 0;
  armed_ = Armed{op, nth, kind, sticky};
}

void SimFileSystem::disarm() {
  std::lock_guard lock(mu_);
  armed_.reset();
  writes_ = syncs_ = data_syncs_ = 0;
}

std::uint64_t SimFileSystem::write_count() const {
  std::lock_guard lock(mu_);
  return writes_;
}

std::uint64_t SimFileSystem::sync_count() const {
  std::lock_guard lock(mu_);
  return syncs_;
}

std::uint64_t SimFileSystem::data_sync_count() const {
  std::lock_guard lock(mu_);
  return data_syncs_;
}

void SimFileSystem::cut_power() {
  std::lock_guard lock(mu_);
  cut_ = true;
}

bool SimFileSystem::power_is_cut() const {
  std::lock_guard lock(mu_);
  return cut_;
}

void SimFileSystem::restart(double keep_probability, std::uint64_t seed) {
  std::lock_guard lock(mu_);
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution keep(keep_probability);
  std::set<Node*> seen;
  // Rebuilds one node from its durable bytes, replaying each pending op that wins its own coin
  // flip, in the original order. With keep_probability 0 only synced content remains; with 1 every
  // pending op replays.
  auto settle = [&](Node& node) {
    // A node reachable under two durable names is settled once, so its ops are not replayed twice.
    if (!seen.insert(&node).second) return;
    codec::Bytes data = node.durable;
    for (const PendingOp& op : node.pending) {
      if (!keep(rng)) continue;
      if (op.truncate) {
        data.resize(static_cast<std::size_t>(op.offset), 0);
      } else {
        apply(data, op.offset, op.bytes);
      }
    }
    node.data = node.durable = std::move(data);
    node.pending.clear();
    node.locked = false;
  };
  for (auto& [name, node] : durable_dir_) settle(*node);
  // Only nodes named in durable_dir_ were settled. Creations, renames and removals made without a
  // directory sync are undone, because dir_ becomes a copy of the durable map that shares the same
  // nodes.
  dir_ = durable_dir_;
  cut_ = false;
  armed_.reset();
  // data_syncs_ is left untouched here; only arm and disarm reset it.
  writes_ = syncs_ = 0;
  // Makes check_alive fail for every handle opened before this restart.
  ++generation_;
}

std::optional<codec::Bytes> SimFileSystem::contents(const std::string& path) const {
  std::lock_guard lock(mu_);
  const auto it = dir_.find(path);
  if (it == dir_.end()) return std::nullopt;
  return it->second->data;
}

void SimFileSystem::set_contents(const std::string& path, codec::Bytes data) {
  std::lock_guard lock(mu_);
  // An existing node is reused, so handles already open on this path see the new bytes.
  auto& node = dir_[path];
  if (!node) node = std::make_shared<Node>();
  node->data = node->durable = std::move(data);
  node->pending.clear();
  durable_dir_[path] = node;
}

bool SimFileSystem::exists(const std::string& path) const {
  std::lock_guard lock(mu_);
  return dir_.count(path) != 0;
}

void SimFileSystem::set_hook(Hook hook) {
  std::lock_guard lock(mu_);
  // Held through a shared pointer so notify can copy it under mu_ and call it unlocked. Replacing
  // the hook during a call does not destroy the one running.
  hook_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

void SimFileSystem::notify(Event event, const std::string& path) const {
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard lock(mu_);
    hook = hook_;
  }
  if (hook) (*hook)(event, path);
}

Result<std::unique_ptr<File>> SimFileSystem::open(const std::string& path, OpenMode mode) {
  notify(Event::Open, path);
  std::lock_guard lock(mu_);
  ZV_TRY(check_alive(generation_));
  auto it = dir_.find(path);
  if (it == dir_.end()) {
    if (mode == OpenMode::ReadOnly) return err(StoreError::io_errno(ENOENT));
    // A new file exists only in dir_ until its parent directory is synced, so a restart before
    // that drops it.
    it = dir_.emplace(path, std::make_shared<Node>()).first;
  } else if (mode == OpenMode::ReadWriteCreateTruncate) {
    // Truncating an existing file is queued like truncate(0), so restart can replay or drop it.
    it->second->data.clear();
    it->second->pending.push_back({true, 0, {}});
  }
  return std::unique_ptr<File>(
      new SimFile(*this, path, it->second, mode != OpenMode::ReadOnly, generation_));
}

Result<void> SimFileSystem::remove(const std::string& path) {
  notify(Event::Remove, path);
  std::lock_guard lock(mu_);
  ZV_TRY(check_alive(generation_));
  // Only the live directory changes; the durable entry stays until the parent is synced.
  if (dir_.erase(path) == 0) return err(StoreError::io_errno(ENOENT));
  return {};
}

Result<void> SimFileSystem::rename(const std::string& from, const std::string& to) {
  notify(Event::Rename, from);
  std::lock_guard lock(mu_);
  ZV_TRY(check_alive(generation_));
  const auto it = dir_.find(from);
  if (it == dir_.end()) return err(StoreError::io_errno(ENOENT));
  // The node itself moves, so handles opened under the old name keep writing to the renamed file.
  // An existing target is replaced.
  auto node = it->second;
  dir_.erase(it);
  dir_[to] = std::move(node);
  return {};
}

Result<void> SimFileSystem::sync_directory(const std::string& dir) {
  std::lock_guard lock(mu_);
  ZV_TRY(check_alive(generation_));
  if (const auto fault = count(Op::Sync)) {
    return err(*fault == FaultKind::Enospc ? StoreError::io_errno(ENOSPC) : eio());
  }
  // Durable entries in dir are replaced by the live ones, so removals and the old side of renames
  // become durable too. Entries whose parent is another directory are untouched.
  std::erase_if(durable_dir_, [&](const auto& e) { return parent_directory(e.first) == dir; });
  for (const auto& [name, node] : dir_) {
    if (parent_directory(name) == dir) durable_dir_[name] = node;
  }
  return {};
}

}  // namespace kelvobrain::io
