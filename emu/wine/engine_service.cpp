#include "emu/wine/engine_service.h"

#include <cstring>
#include <memory>
#include <vector>

namespace qzwine::engine {
namespace {

using namespace os;

constexpr DWORD kErrorInvalidHandle = 6;
constexpr DWORD kErrorInvalidParameter = 87;

HANDLE handleOf(std::uint64_t v) { return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(v)); }
std::uint64_t valueOf(HANDLE h) { return reinterpret_cast<std::uintptr_t>(h); }

std::string reply(DWORD status, std::uint64_t value = 0, const std::string& records = {}) {
  Result r{status, 0, value};
  return std::string(reinterpret_cast<const char*>(&r), sizeof r) + records;
}

// The record a call takes, in a block of its own for the call's length.
template <class T>
struct Taken {
  explicit Taken(std::string_view wire) : block(inflate(wire, [](std::size_t n) { return ::operator new(n); })) {}
  ~Taken() { ::operator delete(block); }
  Taken(const Taken&) = delete;
  Taken& operator=(const Taken&) = delete;
  const T* get() const { return static_cast<const T*>(block); }
  void* block;
};

// What a GetBy* call returned, flattened, then freed as the engine's caller must.
template <class T>
std::string returned(emu::bfe::Engine& engine, DWORD status, T* record) {
  if (status != 0) return reply(status);
  std::string wire = flattenRecord(*record);
  engine.FwpmFreeMemory0(reinterpret_cast<void**>(&record));
  return reply(0, 0, wire);
}

}  // namespace

bool Service::owns(std::uint64_t file, std::uint64_t engine) const {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(engine);
  return it != owners_.end() && it->second == file;
}

std::string Service::serve(Op op, std::string_view request, std::uint64_t file) {
  Call c{};
  if (request.size() < sizeof c) return reply(kErrorInvalidParameter);
  std::memcpy(&c, request.data(), sizeof c);
  // A client reaches only the sessions it opened.
  if (op != Op::EngineOpen && !owns(file, c.engine)) return reply(kErrorInvalidHandle);
  return call(op, c, request.substr(sizeof c), file);
}

std::string Service::call(Op op, const Call& c, std::string_view record, std::uint64_t file) {
  HANDLE engine = handleOf(c.engine);
  auto take = [&](auto* type) {
    using T = std::remove_pointer_t<decltype(type)>;
    return std::make_unique<Taken<T>>(record);
  };
  switch (op) {
    case Op::EngineOpen: {
      auto session = take(static_cast<FWPM_SESSION0*>(nullptr));
      if (!record.empty() && !session->get()) return reply(kErrorInvalidParameter);
      HANDLE h = nullptr;
      DWORD status = engine_.FwpmEngineOpen0(nullptr, 10, nullptr, session->get(), &h);
      if (status == 0) {
        std::lock_guard lock(mutex_);
        owners_[valueOf(h)] = file;
      }
      return reply(status, valueOf(h));
    }
    case Op::EngineClose: {
      DWORD status = engine_.FwpmEngineClose0(engine);
      if (status == 0) {
        std::lock_guard lock(mutex_);
        owners_.erase(c.engine);
      }
      return reply(status);
    }
    case Op::TransactionBegin: return reply(engine_.FwpmTransactionBegin0(engine, static_cast<UINT32>(c.number)));
    case Op::TransactionCommit: return reply(engine_.FwpmTransactionCommit0(engine));
    case Op::TransactionAbort: return reply(engine_.FwpmTransactionAbort0(engine));
    case Op::ProviderAdd: {
      auto provider = take(static_cast<FWPM_PROVIDER0*>(nullptr));
      return reply(engine_.FwpmProviderAdd0(engine, provider->get(), nullptr));
    }
    case Op::ProviderGetByKey: {
      FWPM_PROVIDER0* out = nullptr;
      return returned(engine_, engine_.FwpmProviderGetByKey0(engine, &c.key, &out), out);
    }
    case Op::ProviderDeleteByKey: return reply(engine_.FwpmProviderDeleteByKey0(engine, &c.key));
    case Op::SubLayerAdd: {
      auto subLayer = take(static_cast<FWPM_SUBLAYER0*>(nullptr));
      return reply(engine_.FwpmSubLayerAdd0(engine, subLayer->get(), nullptr));
    }
    case Op::SubLayerGetByKey: {
      FWPM_SUBLAYER0* out = nullptr;
      return returned(engine_, engine_.FwpmSubLayerGetByKey0(engine, &c.key, &out), out);
    }
    case Op::SubLayerDeleteByKey: return reply(engine_.FwpmSubLayerDeleteByKey0(engine, &c.key));
    case Op::CalloutAdd: {
      auto callout = take(static_cast<FWPM_CALLOUT0*>(nullptr));
      UINT32 id = 0;
      DWORD status = engine_.FwpmCalloutAdd0(engine, callout->get(), nullptr, &id);
      return reply(status, id);
    }
    case Op::CalloutGetByKey: {
      FWPM_CALLOUT0* out = nullptr;
      return returned(engine_, engine_.FwpmCalloutGetByKey0(engine, &c.key, &out), out);
    }
    case Op::CalloutDeleteByKey: return reply(engine_.FwpmCalloutDeleteByKey0(engine, &c.key));
    case Op::FilterAdd: {
      auto filter = take(static_cast<FWPM_FILTER0*>(nullptr));
      UINT64 id = 0;
      DWORD status = engine_.FwpmFilterAdd0(engine, filter->get(), nullptr, &id);
      return reply(status, id);
    }
    case Op::FilterDeleteById: return reply(engine_.FwpmFilterDeleteById0(engine, c.number));
    case Op::FilterDeleteByKey: return reply(engine_.FwpmFilterDeleteByKey0(engine, &c.key));
    case Op::FilterGetById: {
      FWPM_FILTER0* out = nullptr;
      return returned(engine_, engine_.FwpmFilterGetById0(engine, c.number, &out), out);
    }
    case Op::FilterGetByKey: {
      FWPM_FILTER0* out = nullptr;
      return returned(engine_, engine_.FwpmFilterGetByKey0(engine, &c.key, &out), out);
    }
    case Op::FilterCreateEnumHandle: {
      auto enumTemplate = take(static_cast<FWPM_FILTER_ENUM_TEMPLATE0*>(nullptr));
      if (!record.empty() && !enumTemplate->get()) return reply(kErrorInvalidParameter);
      HANDLE h = nullptr;
      DWORD status = engine_.FwpmFilterCreateEnumHandle0(engine, enumTemplate->get(), &h);
      return reply(status, valueOf(h));
    }
    case Op::FilterEnum: {
      // One entry at a time while the reply fits, so that the cursor moves past only what is sent.
      std::vector<std::string> entries;
      std::vector<FWPM_FILTER0**> pages;
      std::vector<FWPM_FILTER0*> filters;
      DWORD status = 0;
      std::size_t bytes = sizeof(Result) + 64;
      while (filters.size() < c.number) {
        FWPM_FILTER0** page = nullptr;
        UINT32 n = 0;
        status = engine_.FwpmFilterEnum0(engine, handleOf(c.handle), 1, &page, &n);
        if (status != 0 || n == 0) break;
        pages.push_back(page);
        filters.push_back(page[0]);
        bytes += flattenRecord(*page[0]).size() + 16;
        if (bytes > kReplyCapacity / 2) break;
      }
      std::string wire = status == 0 && !filters.empty() ? flattenFilters(filters.data(), static_cast<std::uint32_t>(filters.size())) : "";
      for (FWPM_FILTER0** page : pages) engine_.FwpmFreeMemory0(reinterpret_cast<void**>(&page));
      return reply(status, status == 0 ? filters.size() : 0, wire);
    }
    case Op::FilterDestroyEnumHandle: return reply(engine_.FwpmFilterDestroyEnumHandle0(engine, handleOf(c.handle)));
    case Op::Count: break;
  }
  return reply(kErrorInvalidParameter);
}

std::vector<std::uint64_t> Service::release(std::uint64_t file) {
  std::vector<std::uint64_t> sessions;
  std::lock_guard lock(mutex_);
  for (auto it = owners_.begin(); it != owners_.end();) {
    if (it->second == file) {
      sessions.push_back(it->first);
      it = owners_.erase(it);
    } else {
      ++it;
    }
  }
  return sessions;
}

void Service::close(const std::vector<std::uint64_t>& sessions) {
  for (std::uint64_t h : sessions) engine_.FwpmEngineClose0(handleOf(h));
}

}  // namespace qzwine::engine
