// The shared in-memory copies of each catalog file's stored embeddings and the
// stamp that tells whether a copy still matches its file.
#include "core/vector_cache.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace tessiva::core {

namespace {

// The stamp, the change log and the three triggers that keep both. A trigger
// fires inside the statement that changes the table, so the stamp and the log
// are committed, or rolled back, together with the change, by every writer:
// this program, another process, or plain SQL. random() makes the stamp of
// every state distinct, so neither a catalog file put in place of another nor a
// rolled-back or restored state can ever match a copy made from different rows.
// Each log entry carries the stamp its change produced: a copy made at stamp S
// finds S at its own log position exactly when the file went through that
// state, and every change since is logged after it. The log keeps the latest
// CHANGE_LOG_KEEP entries; an older copy is read anew. Putting missing parts
// back draws a new stamp and starts the log afresh with an entry of no item
// (NULL): the table may have changed while they were gone. An item id that is
// NULL in the table is logged as an empty blob, which no patch accepts.
#define CHANGE_LOG_KEEP "65536"
#define LOG_CHANGE(WHICH)                                                 \
  "INSERT INTO embeddings_changes(item_id, stamp) SELECT coalesce(" WHICH \
  ".item_id, x''), stamp "                                                \
  "FROM embeddings_stamp WHERE id = 0;"
#define TRIM_LOG \
  "DELETE FROM embeddings_changes WHERE seq <= (SELECT max(seq) FROM embeddings_changes) - " CHANGE_LOG_KEEP ";"
#define NEW_STAMP "UPDATE embeddings_stamp SET stamp = random() WHERE id = 0;"

constexpr const char* STAMP_SCHEMA =
    "DROP TRIGGER IF EXISTS embeddings_stamp_insert;"
    "DROP TRIGGER IF EXISTS embeddings_stamp_update;"
    "DROP TRIGGER IF EXISTS embeddings_stamp_delete;"
    "CREATE TABLE IF NOT EXISTS embeddings_stamp(id INTEGER PRIMARY KEY CHECK (id = 0), stamp INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO embeddings_stamp(id, stamp) VALUES (0, random());"
    "CREATE TABLE IF NOT EXISTS embeddings_changes(seq INTEGER PRIMARY KEY, item_id, stamp INTEGER NOT NULL);"
    "DELETE FROM embeddings_changes;" NEW_STAMP
    "INSERT INTO embeddings_changes(item_id, stamp) SELECT NULL, stamp FROM embeddings_stamp WHERE id = 0;"
    "CREATE TRIGGER embeddings_stamp_insert AFTER INSERT ON embeddings BEGIN " NEW_STAMP LOG_CHANGE("NEW") TRIM_LOG
    " END;"
    "CREATE TRIGGER embeddings_stamp_update AFTER UPDATE ON embeddings BEGIN " NEW_STAMP
    "INSERT INTO embeddings_changes(item_id, stamp) SELECT coalesce(OLD.item_id, x''), stamp "
    "FROM embeddings_stamp WHERE id = 0 AND OLD.item_id IS NOT NEW.item_id;" LOG_CHANGE("NEW") TRIM_LOG
    " END;"
    "CREATE TRIGGER embeddings_stamp_delete AFTER DELETE ON embeddings BEGIN " NEW_STAMP LOG_CHANGE("OLD") TRIM_LOG
    " END;";

#define STAMP_TRIGGERS_PRESENT                                                                       \
  "(SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = 'embeddings' AND name " \
  "IN ('embeddings_stamp_insert', 'embeddings_stamp_update', 'embeddings_stamp_delete') "            \
  "AND sql LIKE '%embeddings_changes%') = 3"
#define SCHEMA_VERSION "(SELECT schema_version FROM pragma_schema_version)"

// Where the file stands: its stamp, the position and stamp of the latest log
// entry, and the schema version these were read at.
struct FileState {
  int64_t stamp = 0;
  int64_t seq = 0;
  std::optional<int64_t> seq_stamp;
  int64_t schema_version = 0;
};

// The schema version at which each open connection last found the three
// triggers in place. Every schema change, by any connection or process, moves
// the file's schema version, so while it is unchanged the triggers are too and
// sqlite_master need not be searched again. An entry lives exactly as long as
// its connection: a do-nothing SQL function registered on the connection
// takes it out when SQLite closes the connection, so a later connection at the
// same address never inherits it.
class TriggerChecks {
 public:
  // True when `db` found the triggers at this very schema version.
  bool current(sqlite3* db, int64_t schema_version) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(db);
    return it != seen_.end() && it->second == schema_version;
  }

  // Records that `db` found the triggers at `schema_version`. Only the thread
  // using `db`.
  void remember(sqlite3* db, int64_t schema_version) {
    {
      std::lock_guard lock(mu_);
      if (auto it = seen_.find(db); it != seen_.end()) {
        it->second = schema_version;
        return;
      }
    }
    // Unregistered, the connection is simply checked on every search.
    if (sqlite3_create_function_v2(db, "tessiva_embeddings_trigger_check", 0, SQLITE_UTF8 | SQLITE_DIRECTONLY, db,
                                   &nothing, nullptr, nullptr, &forget) != SQLITE_OK)
      return;
    std::lock_guard lock(mu_);
    seen_[db] = schema_version;
  }

 private:
  static void nothing(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_null(ctx); }
  static void forget(void* db);

  std::mutex mu_;
  std::unordered_map<sqlite3*, int64_t> seen_;  // guarded by mu_
};

// Process-wide like the copies: connections come and go with every command.
TriggerChecks& trigger_checks() {
  static TriggerChecks t;
  return t;
}

void TriggerChecks::forget(void* db) {
  TriggerChecks& t = trigger_checks();
  std::lock_guard lock(t.mu_);
  t.seen_.erase(static_cast<sqlite3*>(db));
}

// The file's state, when the stamp row, the log and all three triggers are in
// place; without them no stamp can be trusted and nothing is shared. Any
// failure counts as "no stamp": the caller then reads the table itself and
// reports what that read meets. The triggers are looked up only when the
// schema version moved since this connection last found them, in the same
// snapshot as the state when the caller holds one.
std::optional<FileState> read_state(const Db& db) {
  FileState out;
  {
    auto st = db.cached("SELECT s.stamp, c.seq, c.stamp, " SCHEMA_VERSION
                        " FROM embeddings_stamp AS s LEFT JOIN (SELECT seq, "
                        "stamp FROM embeddings_changes ORDER BY seq DESC LIMIT 1) AS c WHERE s.id = 0");
    if (!st) return std::nullopt;
    auto has = st->step();
    if (!has || !*has) return std::nullopt;
    auto v = st->int64(0);
    auto version = st->int64(3);
    if (!v || !version) return std::nullopt;
    out.stamp = *v;
    out.schema_version = *version;
    if (!st->is_null(1)) {
      auto seq = st->int64(1);
      auto seq_stamp = st->int64(2);
      if (!seq || !seq_stamp) return std::nullopt;
      out.seq = *seq;
      out.seq_stamp = *seq_stamp;
    }
  }
  if (trigger_checks().current(db.raw(), out.schema_version)) return out;
  auto st = db.cached("SELECT " SCHEMA_VERSION ", " STAMP_TRIGGERS_PRESENT);
  if (!st) return std::nullopt;
  auto has = st->step();
  if (!has || !*has) return std::nullopt;
  auto version = st->int64(0);
  auto present = st->int64(1);
  if (!version || !present || !*present) return std::nullopt;
  // A version seen inside this connection's own write may be rolled back and
  // then reached again by another schema: only committed ones are kept.
  if (sqlite3_txn_state(db.raw(), "main") != SQLITE_TXN_WRITE) trigger_checks().remember(db.raw(), *version);
  // Outside a snapshot the schema may have moved between the two reads: the
  // state then stands unconfirmed.
  if (*version != out.schema_version) return std::nullopt;
  return out;
}

// Reads every row into a fresh copy.
Result<std::shared_ptr<const StoredVectors>> read_all(const Db& db) {
  auto copy = std::make_shared<StoredVectors>();
  TRY_ASSIGN(st, db.cached("SELECT rowid, item_id, vec FROM embeddings ORDER BY rowid"));
  for (;;) {
    TRY_ASSIGN(has, st->step());
    if (!*has) break;
    TRY_ASSIGN(id, embedding_id_column(*st, 1));
    TRY_ASSIGN(vec, embedding_vec_column(*st, 2));
    TRY_ASSIGN(rowid, st->int64(0));
    copy->push(*rowid, *id, *vec);
  }
  return std::shared_ptr<const StoredVectors>(std::move(copy));
}

// A copy together with the file state it was made at.
struct Made {
  std::shared_ptr<const StoredVectors> copy;
  int64_t stamp = 0;
  int64_t seq = 0;
};

// The copies of the files searched lately, by the file name SQLite resolved.
class Copies {
 public:
  // The copy of `file` made at `stamp`, or null.
  std::shared_ptr<const StoredVectors> find(const std::string& file, int64_t stamp) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(file);
    if (it == slots_.end() || !it->second.made.copy || it->second.made.stamp != stamp) return nullptr;
    it->second.last_use = ++clock_;
    return it->second.made.copy;
  }

  // The latest copy of `file`, whatever its stamp; null copy when none.
  Made latest(const std::string& file) {
    std::lock_guard lock(mu_);
    auto it = slots_.find(file);
    return it == slots_.end() ? Made{} : it->second.made;
  }

  // Lets go of `file`'s copy, so a full read does not hold two at once.
  void drop(const std::string& file) {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(file); it != slots_.end()) it->second.made = Made{};
  }

  // The lock that lets one thread at a time read `file`'s table for a copy,
  // so a burst of searches after a change reads it once.
  std::shared_ptr<std::mutex> read_lock(const std::string& file) {
    std::lock_guard lock(mu_);
    Slot& s = slots_[file];
    s.last_use = ++clock_;
    evict_beyond_limit();
    return slots_[file].reading;
  }

  void put(const std::string& file, Made made) {
    std::lock_guard lock(mu_);
    Slot& s = slots_[file];
    s.made = std::move(made);
    s.last_use = ++clock_;
    evict_beyond_limit();
  }

 private:
  // One process seldom searches more than one catalog; a few slots keep tests
  // and tools that open many from holding every copy.
  static constexpr size_t MAX_FILES = 4;

  struct Slot {
    std::shared_ptr<std::mutex> reading = std::make_shared<std::mutex>();
    Made made;  // null copy until the first
    uint64_t last_use = 0;
  };

  void evict_beyond_limit() {  // mu_ held
    while (slots_.size() > MAX_FILES) {
      auto oldest = slots_.begin();
      for (auto it = slots_.begin(); it != slots_.end(); ++it)
        if (it->second.last_use < oldest->second.last_use) oldest = it;
      slots_.erase(oldest);  // holders of its copy or lock keep them alive
    }
  }

  std::mutex mu_;
  std::map<std::string, Slot> slots_;  // guarded by mu_
  uint64_t clock_ = 0;                 // guarded by mu_
};

// Process-wide by design: connections come and go with every command, the
// copies outlive them.
Copies& copies() {
  static Copies c;
  return c;
}

// Beyond this many changed items a patch costs about what a full read does.
constexpr size_t PATCH_MIN_LIMIT = 4096;

}  // namespace

// Brings a copy up to the file's state from the rows changed since, or says a
// full read is needed (null).
class StoredVectorsPatch {
 public:
  static inline const std::shared_ptr<const StoredVectors> NONE{};
  static Result<std::shared_ptr<const StoredVectors>> apply(const Db& db, const Made& old, const FileState& now) {
    const StoredVectors& base = *old.copy;
    // Only a copy of one length throughout follows its table row by row: with
    // rows left out, a change to the first row can change which are kept.
    if (!base.dim_ || base.dropped_ != 0) return NONE;
    if (now.seq_stamp != now.stamp || now.seq <= old.seq) return NONE;
    {
      TRY_ASSIGN(st, db.cached("SELECT stamp FROM embeddings_changes WHERE seq = ?1"));
      if (auto b = st->bind(1, old.seq); !b) return b.error();
      TRY_ASSIGN(has, st->step());
      if (!*has) return NONE;
      TRY_ASSIGN(at, st->int64(0));
      if (*at != old.stamp) return NONE;
    }
    const size_t limit = std::max(PATCH_MIN_LIMIT, base.entries_ / 4);
    // Each id once, however often it changed.
    std::unordered_set<std::string> changed;
    {
      TRY_ASSIGN(st, db.cached("SELECT item_id FROM embeddings_changes WHERE seq > ?1 AND item_id IS NOT NULL"));
      if (auto b = st->bind(1, old.seq); !b) return b.error();
      for (;;) {
        TRY_ASSIGN(has, st->step());
        if (!*has) break;
        auto id = embedding_id_column(*st, 0);
        if (!id) return NONE;
        changed.emplace(*id);
        if (changed.size() > limit) return NONE;
      }
    }
    auto next = std::make_shared<StoredVectors>(base);
    for (const auto& id : changed)
      if (auto pos = next->find(id)) next->kill(*pos);
    // New rows join at the end, where a fresh read puts them, as long as they
    // follow every unchanged row: every row past the last unchanged one is a
    // changed one, read here in one pass in rowid order. A changed id met
    // nowhere in that pass was deleted, or changed in place among the
    // unchanged rows; the latter is read anew.
    std::unordered_set<std::string_view> pending(changed.begin(), changed.end());
    {
      TRY_ASSIGN(st, db.cached("SELECT rowid, item_id, vec FROM embeddings WHERE rowid > ?1 ORDER BY rowid"));
      if (auto b = st->bind(1, next->last_live_rowid()); !b) return b.error();
      for (;;) {
        TRY_ASSIGN(has, st->step());
        if (!*has) break;
        TRY_ASSIGN(own_id, embedding_id_column(*st, 1));
        TRY_ASSIGN(vec, embedding_vec_column(*st, 2));
        TRY_ASSIGN(rowid, st->int64(0));
        if (pending.erase(*own_id) == 0 || vec->size() != *base.dim_) return NONE;
        next->push(*rowid, *own_id, *vec);
      }
    }
    if (!pending.empty()) {
      TRY_ASSIGN(st, db.cached("SELECT 1 FROM embeddings WHERE item_id = ?1"));
      for (std::string_view id : pending) {
        st->reset();
        if (auto b = st->bind(1, id); !b) return b.error();
        TRY_ASSIGN(has, st->step());
        if (*has) return NONE;
      }
    }
    // Dead entries are scanned for nothing: past a quarter, read afresh.
    if (next->dead_count_ * 4 > next->entries_) return NONE;
    return std::shared_ptr<const StoredVectors>(std::move(next));
  }
};

namespace {

struct FreeRoom {
  void operator()(int8_t* p) const { std::free(p); }
};
using VectorRoom = std::unique_ptr<int8_t[], FreeRoom>;

// Room for a block's vectors, uninitialised. Room of 2 MiB and more is asked
// for in whole 2 MiB pages: one page fault per 2 MiB instead of one per 4 KiB,
// and fewer address translations while a search reads every row.
VectorRoom vector_room(size_t bytes) {
  constexpr size_t HUGE_PAGE = size_t{2} << 20;
  if (bytes < HUGE_PAGE) {
    auto* p = static_cast<int8_t*>(std::malloc(std::max<size_t>(bytes, 1)));
    if (!p) throw std::bad_alloc();
    return VectorRoom(p);
  }
  auto* p = static_cast<int8_t*>(std::aligned_alloc(HUGE_PAGE, (bytes + HUGE_PAGE - 1) / HUGE_PAGE * HUGE_PAGE));
  if (!p) throw std::bad_alloc();
  // Only the whole pages the rows fill; only a hint: without it the pages are
  // just smaller.
  madvise(p, bytes / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
  return VectorRoom(p);
}

// Writes one byte in every page of the room, so the system backs all of it
// now. Room past FAULT_IN_MAX_BYTES (rows far longer than any embedding model
// writes) is left to fault in as it fills, so an odd row never makes memory
// resident that it does not use.
constexpr size_t FAULT_IN_MAX_BYTES = size_t{64} << 20;
void fault_in(void* room, size_t bytes) {
  constexpr size_t SMALL_PAGE = 4096;
  if (bytes > FAULT_IN_MAX_BYTES) return;
  auto* p = static_cast<volatile char*>(room);
  for (size_t at = 0; at < bytes; at += SMALL_PAGE) p[at] = 0;
}

}  // namespace

struct StoredVectors::Block {
  Block(size_t dim, size_t id_room)
      : data(vector_room(BLOCK_ROWS * dim)),
        rowids(std::make_unique_for_overwrite<int64_t[]>(BLOCK_ROWS)),
        id_end(std::make_unique_for_overwrite<uint32_t[]>(BLOCK_ROWS)),
        ids(std::make_unique_for_overwrite<char[]>(id_room)),
        id_capacity(id_room) {
    // A page's first write faults it in, which costs microseconds (tens in a
    // virtual machine). Paid here, once per block, the faults fall on a full
    // read, which writes every page anyway, or on one search per BLOCK_ROWS
    // appended rows, instead of on every search that appends rows after a
    // change.
    fault_in(data.get(), BLOCK_ROWS * dim);
    fault_in(rowids.get(), BLOCK_ROWS * sizeof(int64_t));
    fault_in(id_end.get(), BLOCK_ROWS * sizeof(uint32_t));
    fault_in(ids.get(), id_room);
  }
  VectorRoom data;                     // row i at [i * dim, (i + 1) * dim)
  std::unique_ptr<int64_t[]> rowids;   // ascending
  std::unique_ptr<uint32_t[]> id_end;  // end of row i's id in `ids`
  std::unique_ptr<char[]> ids;         // the ids end to end
  size_t id_capacity;
  // Rows written so far by any state. A state that sees exactly this many
  // rows may take the next one; every other state copies the block first.
  std::atomic<size_t> claimed{0};

  std::string_view id(size_t i) const {
    const size_t begin = i ? id_end[i - 1] : 0;
    return {ids.get() + begin, id_end[i] - begin};
  }
  size_t id_bytes(size_t rows) const { return rows ? id_end[rows - 1] : 0; }
};

namespace {
size_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }
// Room for the ids of a fresh block: item ids are short, and a longer one
// only makes the block's owner copy it into more room.
constexpr size_t ID_BYTES_PER_ROW = 40;
}  // namespace

class StoredVectors::IdIndex {
 public:
  // Records that position `pos` holds `id`. Any thread.
  void add(std::string_view id, size_t pos) {
    std::lock_guard lock(mu_);
    if ((used_ + 1) * 2 > slots_.size()) grow();
    insert(short_hash(id), static_cast<uint32_t>(pos + 1));
  }
  // Calls take(pos) for each recorded position of `id` (and of ids of the same
  // hash) until it returns true. Any thread.
  template <class Take>
  std::optional<size_t> find(std::string_view id, Take take) const {
    std::lock_guard lock(mu_);
    if (slots_.empty()) return std::nullopt;
    const uint32_t h = short_hash(id);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask; slots_[i].pos != 0; i = (i + 1) & mask)
      if (slots_[i].hash == h && take(size_t{slots_[i].pos} - 1)) return size_t{slots_[i].pos} - 1;
    return std::nullopt;
  }

 private:
  // Eight bytes a slot: the low bits of the id's hash (most probes then end
  // without reading an id) and the position.
  struct Slot {
    uint32_t hash = 0;
    uint32_t pos = 0;  // position + 1; 0 empty
  };
  static uint32_t short_hash(std::string_view id) { return static_cast<uint32_t>(id_hash(id)); }
  void insert(uint32_t h, uint32_t pos_plus_one) {  // mu_ held, room made
    const size_t mask = slots_.size() - 1;
    size_t i = h & mask;
    while (slots_[i].pos != 0) i = (i + 1) & mask;
    slots_[i] = Slot{h, pos_plus_one};
    ++used_;
  }
  void grow() {  // mu_ held
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(1024, old.size() * 2), Slot{});
    used_ = 0;
    for (const Slot& s : old)
      if (s.pos) insert(s.hash, s.pos);
  }

  mutable std::mutex mu_;
  std::vector<Slot> slots_;  // guarded by mu_
  size_t used_ = 0;          // guarded by mu_
};

std::string_view StoredVectors::id_at(size_t pos) const { return blocks_[pos / BLOCK_ROWS]->id(pos % BLOCK_ROWS); }

void StoredVectors::own_tail(size_t id_bytes) {
  Block& tail = *blocks_.back();
  const size_t used = tail.id_bytes(tail_rows_);
  size_t seen = tail_rows_;
  if (used + id_bytes <= tail.id_capacity && tail.claimed.compare_exchange_strong(seen, tail_rows_ + 1)) return;
  // Another state wrote past the rows this one sees, or the ids need more
  // room: this state goes on in a copy of its own rows.
  const size_t room = std::max(tail.id_capacity, used + id_bytes) * 2;
  auto copy = std::make_shared<Block>(*dim_, room);
  std::memcpy(copy->data.get(), tail.data.get(), tail_rows_ * *dim_);
  std::memcpy(copy->rowids.get(), tail.rowids.get(), tail_rows_ * sizeof(int64_t));
  std::memcpy(copy->id_end.get(), tail.id_end.get(), tail_rows_ * sizeof(uint32_t));
  std::memcpy(copy->ids.get(), tail.ids.get(), used);
  copy->claimed = tail_rows_ + 1;
  blocks_.back() = std::move(copy);
}

void StoredVectors::push(int64_t rowid, std::string_view id, std::span<const int8_t> vec) {
  if (!dim_) dim_ = vec.size();
  if (vec.size() != *dim_) {
    ++dropped_;
    return;
  }
  if (!index_) index_ = std::make_shared<IdIndex>();
  if (blocks_.empty() || tail_rows_ == BLOCK_ROWS) {
    auto b = std::make_shared<Block>(*dim_, std::max(BLOCK_ROWS * ID_BYTES_PER_ROW, id.size() * 2));
    b->claimed = 1;
    blocks_.push_back(std::move(b));
    tail_rows_ = 0;
  } else {
    own_tail(id.size());
  }
  Block& b = *blocks_.back();
  const size_t at = tail_rows_;
  const size_t id_begin = b.id_bytes(at);
  if (!vec.empty()) std::memcpy(b.data.get() + at * *dim_, vec.data(), vec.size());
  if (!id.empty()) std::memcpy(b.ids.get() + id_begin, id.data(), id.size());
  b.id_end[at] = static_cast<uint32_t>(id_begin + id.size());
  b.rowids[at] = rowid;
  ++tail_rows_;
  index_->add(id, entries_++);
}

std::optional<size_t> StoredVectors::find(std::string_view id) const {
  if (!index_) return std::nullopt;
  // The index is shared with other states of the lineage: a position counts
  // only when this state holds it, alive, under this very id.
  return index_->find(id, [&](size_t pos) { return pos < entries_ && !is_dead(pos) && id_at(pos) == id; });
}

void StoredVectors::kill(size_t pos) {
  if (is_dead(pos)) return;
  // Flags another state may read are never written: the first kill in a
  // state copies them. A state being built is seen by its builder alone, so
  // a count of one means no other state holds them any more; the fence orders
  // this write after the last reads of the state that let go of them.
  const bool shared = dead_ && dead_.use_count() > 1;
  std::atomic_thread_fence(std::memory_order_acquire);
  if (!dead_ || shared) {
    auto own = std::make_shared<std::vector<uint8_t>>(entries_, uint8_t{0});
    if (dead_) std::copy(dead_->begin(), dead_->end(), own->begin());
    dead_ = std::move(own);
  } else if (dead_->size() < entries_) {
    dead_->resize(entries_, 0);
  }
  (*dead_)[pos] = 1;
  ++dead_count_;
}

int64_t StoredVectors::last_live_rowid() const {
  for (size_t pos = entries_; pos-- > 0;)
    if (!is_dead(pos)) return blocks_[pos / BLOCK_ROWS]->rowids[pos % BLOCK_ROWS];
  return 0;
}

std::vector<ScoredItem> StoredVectors::top_k(std::span<const float> query, size_t k, WorkPool* pool) const {
  if (!dim_) return {};
  std::vector<vector::CandidateRun> runs;
  runs.reserve(blocks_.size());
  const size_t flagged = dead_ ? dead_->size() : 0;
  std::vector<uint8_t> straddling;  // the flags of a block only partly covered, alive past them
  for (size_t b = 0; b < blocks_.size(); ++b) {
    vector::CandidateRun r;
    r.data = blocks_[b]->data.get();
    r.count = rows_in(b);
    r.owner = blocks_[b].get();
    r.id = [](const void* owner, size_t i) { return static_cast<const Block*>(owner)->id(i); };
    const size_t first = b * BLOCK_ROWS;
    if (first + r.count <= flagged) {
      r.dead = dead_->data() + first;
    } else if (first < flagged) {
      straddling.assign(r.count, 0);
      std::copy(dead_->begin() + static_cast<std::ptrdiff_t>(first), dead_->end(), straddling.begin());
      r.dead = straddling.data();
    }
    runs.push_back(r);
  }
  return vector::top_k(runs, *dim_, query, k, pool);
}

Result<ReadSnapshot> ReadSnapshot::begin(const Db& db) {
  if (auto r = db.run("SAVEPOINT embeddings_read"); !r) return r.error();
  return ReadSnapshot(&db);
}

ReadSnapshot::~ReadSnapshot() {
  // Releasing a savepoint that wrote nothing cannot meet a conflict.
  if (db_) (void)db_->run("RELEASE embeddings_read");
}

Result<void> ensure_embeddings_stamp(const Db& db) {
  // A readable state means the table, its row, the log and the three triggers
  // are all there; anything else is put back below, whose own errors are
  // reported.
  if (read_state(db)) return Ok();
  // IMMEDIATE: two processes opening an old catalog at once create it once.
  TRY_ASSIGN(tx, Transaction::begin(db, "IMMEDIATE"));
  if (read_state(db)) return tx->commit();
  if (auto r = db.exec(STAMP_SCHEMA); !r) return r.error();
  return tx->commit();
}

Result<std::shared_ptr<const StoredVectors>> stored_embeddings(const Db& db) {
  const char* name = sqlite3_db_filename(db.raw(), "main");
  std::string file = name ? name : "";
  // A copy read inside a transaction that has written is kept to this call:
  // its stamp may never be committed, and sharing it would only push out the
  // copy every other connection can use.
  const bool committed = sqlite3_txn_state(db.raw(), "main") != SQLITE_TXN_WRITE;
  TRY_ASSIGN(snapshot, ReadSnapshot::begin(db));
  std::optional<FileState> state;
  if (!file.empty()) state = read_state(db);  // a temporary or in-memory database has no file to share
  if (!state) return read_all(db);

  if (auto hit = copies().find(file, state->stamp)) return hit;
  auto reading = copies().read_lock(file);
  std::lock_guard lock(*reading);
  if (auto hit = copies().find(file, state->stamp)) return hit;  // read by another thread meanwhile
  std::shared_ptr<const StoredVectors> copy;
  if (Made old = copies().latest(file); old.copy) {
    TRY_ASSIGN(patched, StoredVectorsPatch::apply(db, old, *state));
    copy = std::move(*patched);
  }
  if (!copy) {
    if (committed) copies().drop(file);
    TRY_ASSIGN(read, read_all(db));
    copy = std::move(*read);
  }
  if (committed) copies().put(file, Made{copy, state->stamp, state->seq});
  return copy;
}

Result<std::string_view> embedding_id_column(const Stmt& st, int col) {
  int type = sqlite3_column_type(st.raw(), col);
  if (type == SQLITE_NULL) return Error::sqlite("NULL in required column item_id");
  if (type != SQLITE_TEXT) return Error::sqlite("column item_id is not text");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st.raw(), col));
  std::string_view s(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(st.raw(), col)));
  if (!valid_utf8(s)) return Error::sqlite("column item_id is not valid UTF-8");
  return s;
}

Result<std::span<const int8_t>> embedding_vec_column(const Stmt& st, int col) {
  int type = sqlite3_column_type(st.raw(), col);
  if (type == SQLITE_NULL) return Error::sqlite("NULL in required column vec");
  if (type != SQLITE_BLOB) return Error::sqlite("column vec is not a blob");
  std::string_view bytes = st.blob_view(col);
  return std::span<const int8_t>(reinterpret_cast<const int8_t*>(bytes.data()), bytes.size());
}

}  // namespace tessiva::core
