// A source for an informer in benchmarks: it lists one list document as the REST client does
// (each item kept as the text received), and its watch brings nothing until it is closed.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "kube/client/client.h"
#include "kube/rest/decode.h"

namespace tessaly::bench {

class ListOnce final : public kube::ListWatcher {
 public:
  ListOnce(const kube::Scheme& scheme, std::string list)
      : scheme_(scheme), list_(std::move(list)) {}

  Result<kube::ListResult> ListKind(const kube::GroupVersionKind& gvk, std::string_view,
                                    std::stop_token) override {
    Result<kube::rest::ListPage> page = kube::rest::DecodeListPage(list_);
    if (!page) return Fail(page.error());
    Result<kube::ListResult> out = kube::rest::DecodeListItems(scheme_, gvk, page->items);
    if (!out) return out;
    out->resource_version = page->resource_version;
    return out;
  }
  Result<std::unique_ptr<kube::WatchStream>> WatchKind(const kube::GroupVersionKind&,
                                                       std::string_view, std::string_view,
                                                       std::stop_token) override {
    return std::unique_ptr<kube::WatchStream>(std::make_unique<Idle>());
  }

 private:
  class Idle final : public kube::WatchStream {
   public:
    Result<kube::WatchEvent> Next(std::stop_token stop) override {
      std::unique_lock lock(mu_);
      cv_.wait(lock, stop, [&] { return closed_; });
      return Fail(kube::ErrWatchClosed);
    }
    void Close() override {
      {
        std::lock_guard lock(mu_);
        closed_ = true;
      }
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool closed_ = false;
  };
  const kube::Scheme& scheme_;
  const std::string list_;
};

}  // namespace tessaly::bench
