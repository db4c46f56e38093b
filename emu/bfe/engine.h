// The emulated base filtering engine: the management side of the Windows Filtering Platform as
// the library sees it (sessions, one engine-wide write transaction, providers, sublayers,
// callouts, filters, enumeration), the kernel side a callout driver registers with, and a
// control surface for tests and the tool.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "emu/bfe/keys.h"
#include "emu/bfe/layers.h"
#include "emu/bfe/lifetime.h"
#include "emu/bfe/pack.h"
#include "os/fwp.h"

namespace emu::bfe {

class FilterStore;
struct FilterRec;
struct FilterRefs;

// Every call of the management interface, for the journal, the counters and fault injection.
enum class Op : std::uint8_t {
  EngineOpen, EngineClose,
  TransactionBegin, TransactionCommit, TransactionAbort,
  ProviderAdd, ProviderGetByKey, ProviderDeleteByKey,
  SubLayerAdd, SubLayerGetByKey, SubLayerDeleteByKey,
  CalloutAdd, CalloutGetByKey, CalloutDeleteByKey,
  FilterAdd, FilterDeleteById, FilterDeleteByKey, FilterGetById, FilterGetByKey,
  FilterCreateEnumHandle, FilterEnum, FilterDestroyEnumHandle,
  FreeMemory, Restart,
  Count
};
inline constexpr std::size_t kOpCount = static_cast<std::size_t>(Op::Count);
// "FwpmFilterAdd0" and so on; "restart" for the engine's own restart.
const char* opName(Op op);

// What a registered callout's owner is told, at commit, of filters that call the callout.
enum class NotifyType : std::uint8_t { AddFilter, DeleteFilter };
// Runs after the call that caused it has unlocked the engine, so it may call the engine; the
// notifications of all calls reach the drivers one at a time, in the order the calls made them.
using NotifyFn = std::function<void(NotifyType type, os::UINT64 filterId, const os::FWPM_FILTER0& filter)>;

struct JournalEntry {
  Op op;
  os::HANDLE session;  // the engine handle the call named (nullptr for restart)
  os::DWORD status;
  os::GUID key;        // the object key the call named or created, when it has one
  os::UINT64 id;       // the filter id it named or created, when it has one
};

// One FwpmEngineOpen0 call as the engine received it.
struct SessionRecord {
  os::HANDLE handle;      // nullptr when the open failed
  bool hadSessionRecord;  // false when no FWPM_SESSION0 was passed
  std::u16string name, description;
  os::UINT32 flags;
  os::UINT32 txnWaitTimeoutInMSec;
  os::UINT32 authnService;
  bool open;  // still open
};

struct Counters {
  std::array<std::uint64_t, kOpCount> calls{};
  std::array<std::uint64_t, kOpCount> failures{};  // calls that returned non-zero
  std::uint64_t injected = 0;       // failures made by failCall
  std::uint64_t lockWaits = 0;      // write-lock acquisitions that had to wait
  std::uint64_t lockTimeouts = 0;   // waits that ended in FWP_E_TIMEOUT
  std::uint64_t commits = 0;        // explicit and implicit
  std::uint64_t aborts = 0;
  std::uint64_t notifications = 0;  // callout-driver notifications delivered
  std::uint64_t badFrees = 0;       // FwpmFreeMemory0 of memory the engine did not hand out
  std::size_t openSessions = 0;
  std::size_t openEnumHandles = 0;
  std::size_t outstandingAllocations = 0;  // blocks handed out and not yet freed
  std::size_t filterCount = 0;
  std::size_t filterBytes = 0;             // bytes of the filters' own records
};

struct ProviderInfo {
  Copy<os::FWPM_PROVIDER0> record;
  Lifetime lifetime;
  std::size_t references;  // sublayers, callouts and filters naming it
};
struct SublayerInfo {
  Copy<os::FWPM_SUBLAYER0> record;
  Lifetime lifetime;
  std::size_t references;
};
struct CalloutInfo {
  Copy<os::FWPM_CALLOUT0> record;
  Lifetime lifetime;
  std::size_t references;
  bool registered;  // a callout driver registered it on the kernel side
};
struct FilterInfo {
  Copy<os::FWPM_FILTER0> record;  // with filterId and effectiveWeight filled in
  Lifetime lifetime;
  bool committed;  // false while the transaction that added it is open
};

class Engine final : public os::FilterEngine {
 public:
  Engine();
  ~Engine() override;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // ---- os::FilterEngine ----
  os::DWORD FwpmEngineOpen0(const char16_t* serverName, os::UINT32 authnService,
                            os::SEC_WINNT_AUTH_IDENTITY_W* authIdentity, const os::FWPM_SESSION0* session,
                            os::HANDLE* engineHandle) override;
  os::DWORD FwpmEngineClose0(os::HANDLE engineHandle) override;
  os::DWORD FwpmTransactionBegin0(os::HANDLE engineHandle, os::UINT32 flags) override;
  os::DWORD FwpmTransactionCommit0(os::HANDLE engineHandle) override;
  os::DWORD FwpmTransactionAbort0(os::HANDLE engineHandle) override;
  os::DWORD FwpmProviderAdd0(os::HANDLE engineHandle, const os::FWPM_PROVIDER0* provider,
                             os::PSECURITY_DESCRIPTOR sd) override;
  os::DWORD FwpmProviderGetByKey0(os::HANDLE engineHandle, const os::GUID* key,
                                  os::FWPM_PROVIDER0** provider) override;
  os::DWORD FwpmProviderDeleteByKey0(os::HANDLE engineHandle, const os::GUID* key) override;
  os::DWORD FwpmSubLayerAdd0(os::HANDLE engineHandle, const os::FWPM_SUBLAYER0* subLayer,
                             os::PSECURITY_DESCRIPTOR sd) override;
  os::DWORD FwpmSubLayerGetByKey0(os::HANDLE engineHandle, const os::GUID* key,
                                  os::FWPM_SUBLAYER0** subLayer) override;
  os::DWORD FwpmSubLayerDeleteByKey0(os::HANDLE engineHandle, const os::GUID* key) override;
  os::DWORD FwpmCalloutAdd0(os::HANDLE engineHandle, const os::FWPM_CALLOUT0* callout, os::PSECURITY_DESCRIPTOR sd,
                            os::UINT32* id) override;
  os::DWORD FwpmCalloutGetByKey0(os::HANDLE engineHandle, const os::GUID* key, os::FWPM_CALLOUT0** callout) override;
  os::DWORD FwpmCalloutDeleteByKey0(os::HANDLE engineHandle, const os::GUID* key) override;
  os::DWORD FwpmFilterAdd0(os::HANDLE engineHandle, const os::FWPM_FILTER0* filter, os::PSECURITY_DESCRIPTOR sd,
                           os::UINT64* id) override;
  os::DWORD FwpmFilterDeleteById0(os::HANDLE engineHandle, os::UINT64 id) override;
  os::DWORD FwpmFilterDeleteByKey0(os::HANDLE engineHandle, const os::GUID* key) override;
  os::DWORD FwpmFilterGetById0(os::HANDLE engineHandle, os::UINT64 id, os::FWPM_FILTER0** filter) override;
  os::DWORD FwpmFilterGetByKey0(os::HANDLE engineHandle, const os::GUID* key, os::FWPM_FILTER0** filter) override;
  os::DWORD FwpmFilterCreateEnumHandle0(os::HANDLE engineHandle, const os::FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                        os::HANDLE* enumHandle) override;
  os::DWORD FwpmFilterEnum0(os::HANDLE engineHandle, os::HANDLE enumHandle, os::UINT32 numEntriesRequested,
                            os::FWPM_FILTER0*** entries, os::UINT32* numEntriesReturned) override;
  os::DWORD FwpmFilterDestroyEnumHandle0(os::HANDLE engineHandle, os::HANDLE enumHandle) override;
  void FwpmFreeMemory0(void** p) override;

  // The service stops and starts: every session ends (open transactions are aborted), and only
  // persistent objects remain. Callout drivers stay registered.
  void restart();

  // ---- Kernel side ----
  // A callout driver registers a callout key (the management object need not exist yet). The
  // notify function hears of every filter calling that callout when it is committed or deleted,
  // and before this returns of those that already exist. FWP_E_ALREADY_EXISTS when the key is
  // registered.
  os::DWORD registerCalloutDriver(const os::GUID& calloutKey, NotifyFn notify);
  // FWP_E_CALLOUT_NOT_FOUND. Once it returns, the notify function is not called again (called
  // from another thread than the one delivering, it waits for a delivery under way).
  os::DWORD unregisterCalloutDriver(const os::GUID& calloutKey);
  bool calloutRegistered(const os::GUID& calloutKey) const;

  // ---- Control surface ----
  // The nth call of `op` from now (1 = the next) fails with `status` and does nothing; so do the
  // `times - 1` calls after it (times 0: every call from the nth on).
  void failCall(Op op, unsigned nth, os::DWORD status, unsigned times = 1);
  void clearFailures();
  // Asked after failCall's own plans for every call that can fail: a non-zero status fails the
  // call as failCall would. The machine hangs its uniform fault counter here. Runs with the
  // engine's state locked.
  void setFaultHook(std::function<os::DWORD(Op)> hook);

  // Holds the engine-wide write lock from a session of its own, so that other sessions' begins
  // wait and time out for real.
  class WriteLockHolder {
   public:
    explicit WriteLockHolder(Engine& engine);  // waits while another session holds the lock
    ~WriteLockHolder();
    WriteLockHolder(const WriteLockHolder&) = delete;
    WriteLockHolder& operator=(const WriteLockHolder&) = delete;
    bool held() const { return held_; }
    void release();  // commits the (empty) transaction and closes the session

   private:
    Engine& engine_;
    os::HANDLE session_ = nullptr;
    bool held_ = false;
  };

  std::vector<ProviderInfo> providers() const;
  std::vector<SublayerInfo> sublayers() const;  // the built-in universal sublayer included
  std::vector<CalloutInfo> callouts() const;
  // All filters, or those of one layer; in ascending id order per layer.
  std::vector<FilterInfo> filters(const os::GUID* layer = nullptr) const;
  std::optional<FilterInfo> filter(os::UINT64 id) const;
  // Every filter's record where the engine keeps it, without a copy, for a reader of many
  // filters (a kept machine's save): `use` runs with the engine locked and must not call it.
  struct FilterView {
    const os::FWPM_FILTER0* record;
    Lifetime lifetime;
    bool committed;
  };
  void withFilters(const std::function<void(const std::vector<FilterView>&)>& use) const;
  std::size_t filterCount() const;
  // The ids the next filter and callout added get: a kept machine's engine goes on counting
  // where it stopped, and a restored object gets back the id it had. Filter ids only ascend:
  // setNextIds never moves the next one back.
  struct NextIds {
    os::UINT64 filter;
    os::UINT32 callout;
  };
  NextIds nextIds() const;
  void setNextIds(const NextIds& next);

  std::vector<JournalEntry> journal() const;
  void clearJournal();
  // Keeps at most this many journal entries and session records, the oldest dropped (0: none).
  void setJournalLimit(std::size_t entries);
  std::vector<SessionRecord> sessionRecords() const;
  Counters counters() const;
  // The session holding the write lock, nullptr when none.
  os::HANDLE writeLockOwner() const;

 private:
  struct Session;
  struct EnumState;
  struct Undo;
  template <class T>
  struct ObjectRec;
  class Call;
  class Guard;
  struct Note;
  using Lock = std::unique_lock<std::mutex>;

  // Sessions and transactions (sessions.cpp).
  Session* findSession(os::HANDLE h) const;
  os::DWORD acquireWrite(Lock& lk, os::HANDLE h, Session*& s);
  void releaseWrite();
  template <class F>
  os::DWORD write(Lock& lk, os::HANDLE h, Session*& s, F&& change);
  void commitLocked(Session& s);
  void abortLocked(Session& s);
  void undoObject(Undo& u);
  void endSessionLocked(os::HANDLE h);
  void removeDynamicObjects(std::uint64_t owner);
  void removeIf(const std::function<bool(Lifetime, std::uint64_t)>& doomed);

  // The management calls' frame (engine.cpp).
  // One management call that changes the engine: counted, checked, journaled with `key`.
  template <class F>
  os::DWORD writeCall(Op op, os::HANDLE h, const void* required, const os::GUID* key, F&& change);
  template <class T>
  os::DWORD getByKey(Op op, os::HANDLE h, const os::GUID* key, T** out, const std::map<os::GUID, ObjectRec<T>>& objects,
                     os::DWORD notFound);
  template <class T>
  T* handOut(const T& record);
  os::HANDLE newHandle();

  // Objects and their checks (objects.cpp).
  os::DWORD providerAdd(Session& s, const os::FWPM_PROVIDER0& p);
  os::DWORD sublayerAdd(Session& s, const os::FWPM_SUBLAYER0& sl);
  os::DWORD calloutAdd(Session& s, const os::FWPM_CALLOUT0& c, os::UINT32* id);
  os::DWORD filterAdd(Session& s, const os::FWPM_FILTER0& f, os::UINT64* id);
  // `id` and `dynamic` as the id table tells them, so that the record is not read.
  os::DWORD filterDelete(Session& s, os::UINT64 id, FilterRec* rec, bool dynamic);
  template <class T>
  os::DWORD objectDelete(Session& s, std::map<os::GUID, ObjectRec<T>>& objects, const os::GUID& key,
                         os::DWORD notFound, int kind);
  os::DWORD lifetimeOf(const Session& s, bool persistent, Lifetime& lifetime, std::uint64_t& owner) const;
  os::DWORD checkProviderRef(const os::GUID* providerKey, Lifetime l, std::uint64_t owner);
  // The reference counts of the objects a filter names, as they are now.
  FilterRefs refsOf(const os::FWPM_FILTER0& f);

  // Callout drivers (callout_drivers.cpp).
  void notify(NotifyType type, const FilterRec& rec);  // queued until the call unlocks
  void queueNote(NotifyType type, const FilterRec& rec);
  void deliverNotes(Lock& lk);

  // Control surface (control.cpp).
  os::DWORD injected(Op op);
  void journalAdd(const JournalEntry& e);
  FilterInfo infoOf(const FilterRec& rec) const;

  mutable std::mutex mu_;
  std::condition_variable writeFree_;
  std::uint64_t writeOwner_ = 0;  // session id holding the write lock

  std::map<os::HANDLE, std::unique_ptr<Session>> sessions_;
  std::map<os::HANDLE, std::unique_ptr<EnumState>> enums_;
  std::uintptr_t nextHandle_ = 0x1000;
  std::uint64_t nextSessionId_ = 1;
  std::vector<std::uint64_t> pendingCleanup_;  // closed dynamic sessions waiting for the lock

  std::map<os::GUID, ObjectRec<os::FWPM_PROVIDER0>> providers_;
  std::map<os::GUID, ObjectRec<os::FWPM_SUBLAYER0>> sublayers_;
  std::map<os::GUID, ObjectRec<os::FWPM_CALLOUT0>> callouts_;
  std::map<os::UINT32, os::GUID> calloutIds_;
  os::UINT32 nextCalloutId_ = 256;

  std::unique_ptr<FilterStore> filters_;

  std::map<os::GUID, std::shared_ptr<const NotifyFn>> drivers_;
  std::vector<Note> notes_;  // made by calls, waiting for them to unlock
  std::uint64_t notesQueued_ = 0, notesDelivered_ = 0;
  std::thread::id deliverer_;  // the thread delivering notes, if one is
  std::condition_variable notesDone_;
  std::unordered_map<void*, std::size_t> handedOut_;
  RandomKeys randomKeys_;

  struct Fault {
    unsigned countdown;
    os::DWORD status;
    unsigned times;
  };
  std::array<std::vector<Fault>, kOpCount> faults_;
  std::function<os::DWORD(Op)> faultHook_;
  std::deque<JournalEntry> journal_;
  std::deque<SessionRecord> sessionRecords_;
  std::size_t journalLimit_ = 65536;
  Counters counters_;
};

}  // namespace emu::bfe
