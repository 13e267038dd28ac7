#include "base/log/log.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "base/log/discard.h"
#include "base/log/output.h"

namespace tessaly::log {

namespace {

using HandlerPtr = std::shared_ptr<const Handler>;

// Every handler ever installed as the default stays alive (and reachable) until the process ends,
// so a reader that loaded the pointer below can use it without a lock or a reference count, and
// records written while static objects are destroyed still find a handler.
std::vector<const HandlerPtr*>& KeptDefaults() {
  static auto* const kept = new std::vector<const HandlerPtr*>();
  return *kept;
}

std::mutex& KeptDefaultsMutex() {
  static auto* const mu = new std::mutex();
  return *mu;
}

const HandlerPtr& PlainDefault() {
  static const HandlerPtr* const plain = new HandlerPtr(NewPlainHandler(Output::Stderr()));
  return *plain;
}

std::atomic<const HandlerPtr*> g_default{nullptr};

const HandlerPtr& CurrentHandler() {
  const HandlerPtr* installed = g_default.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : PlainDefault();
}

// Forwards every call to the handler of the current process default. What WithAttrs and WithGroup
// return is derived from that handler, so it stays bound to it when the default changes later.
class deferredHandler final : public Handler {
 public:
  bool Enabled(Level level) const override { return CurrentHandler()->Enabled(level); }
  Error Handle(const Record& record) const override { return CurrentHandler()->Handle(record); }
  HandlerPtr WithAttrs(std::vector<Attr> attrs) const override {
    return CurrentHandler()->WithAttrs(std::move(attrs));
  }
  HandlerPtr WithGroup(std::string name) const override {
    return CurrentHandler()->WithGroup(std::move(name));
  }
};

const HandlerPtr& DeferredHandler() {
  static const HandlerPtr* const deferred = new HandlerPtr(std::make_shared<deferredHandler>());
  return *deferred;
}

}  // namespace

Logger::Logger() : handler_(DeferredHandler()) {}

Logger::Logger(std::shared_ptr<const Handler> handler)
    : handler_(handler ? std::move(handler) : DeferredHandler()) {}

Logger Logger::WithGroup(std::string name) const {
  if (name.empty()) return *this;
  return Logger(handler_->WithGroup(std::move(name)));
}

void Logger::Emit(Level level, const Message& msg, std::vector<Attr> attrs) const {
  try {
    Record record;
    record.time = std::chrono::system_clock::now();
    record.level = level;
    record.message = msg.text;
    record.source = msg.where;
    record.attrs = std::move(attrs);
    (void)handler_->Handle(record);
  } catch (...) {  // logging never fails its caller
  }
}

void SetDefault(Logger logger) {
  if (logger.GetHandler() == DeferredHandler()) return;
  const auto* slot = new HandlerPtr(logger.GetHandler());
  {
    std::lock_guard lock(KeptDefaultsMutex());
    KeptDefaults().push_back(slot);
  }
  g_default.store(slot, std::memory_order_release);
}

Logger Default() { return Logger(CurrentHandler()); }

const Logger& PackageLogger() {
  static const Logger* const logger = new Logger();
  return *logger;
}

namespace {

class DiscardHandler final : public Handler {
 public:
  bool Enabled(Level) const override { return false; }
  Error Handle(const Record&) const override { return {}; }
  HandlerPtr WithAttrs(std::vector<Attr>) const override { return Shared(); }
  HandlerPtr WithGroup(std::string) const override { return Shared(); }

  static const HandlerPtr& Shared() {
    static const HandlerPtr* const handler = new HandlerPtr(std::make_shared<DiscardHandler>());
    return *handler;
  }
};

}  // namespace

Logger DiscardLogger() { return Logger(DiscardHandler::Shared()); }

namespace detail {

void Exit(int code) { std::_Exit(code); }

}  // namespace detail

}  // namespace tessaly::log
