/*
 * Turns fault settings from text into a Faults value, writes them back as JSON, and decides for
 * each request whether it is refused. The parsers check every value before the injector sees it.
 * FaultInjector then keeps the settings, the generator and the counts behind one mutex, so a draw
 * and its count happen as one step. Setting faults reseeds the generator but leaves the counts
 * running.
 */
#include "kube/localapi/faults.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "apis/record/json.h"
#include "utils/conv/duration.h"

namespace tessaly::kube::localapi {

using nlohmann::json;

namespace {

// Both parsers check through here, so they share one range; 400 and 599 themselves pass.
Error CheckCode(long code) {
  if (code < 400 || code > 599) {
    return Errorf("fail code %d is not an error status (400 to 599)", code);
  }
  return {};
}

}  // namespace

Result<std::vector<int>> ParseFailCodes(std::string_view text) {
  std::vector<int> out;
  std::size_t start = 0;
  // The test is <= so that an empty last item is still looked at: "429," leaves start at 4, equal
  // to the size, and that empty item is refused. For "429, 500" the second pass sets start to 9,
  // past the size of 8, and ends the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = text.substr(start, comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    int code = 0;
    const auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), code);
    // The end check refuses digits with something after them, such as "4xx"; a number too large
    // for int fails through ec.
    if (item.empty() || ec != std::errc() || end != item.data() + item.size()) {
      return Fail(Errorf("invalid fail code %v", QuoteText(item)));
    }
    if (Error err = CheckCode(code)) return Fail(err);
    out.push_back(code);
    start = comma + 1;
  }
  return out;
}

// Works on its own copy of the settings and returns it only when every key was accepted, so an
// error never hands back half-applied settings.
Result<Faults> ParseFaults(std::string_view text, Faults base) {
  json doc;
  if (record::json::ParseJsonValue(text, doc) || !doc.is_object()) {
    return Fail(Error::New("faults: not a JSON object"));
  }
  for (const auto& [key, value] : doc.items()) {
    if (key == "failRatio") {
      if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() < 0 ||
          value.get<double>() > 1) {
        return Fail(Error::New("faults: failRatio must be a number from 0 to 1"));
      }
      base.fail_ratio = value.get<double>();
    } else if (key == "failCodes") {
      // An empty list is refused because Draw picks a code by the remainder of the list's size.
      if (!value.is_array() || value.empty()) {
        return Fail(Error::New("faults: failCodes must be a list of status codes"));
      }
      std::vector<int> codes;
      for (const json& c : value) {
        if (!c.is_number_integer()) {
          return Fail(Error::New("faults: failCodes must be a list of status codes"));
        }
        if (Error err = CheckCode(c.get<long>())) return Fail(Errorf("faults: %w", err));
        codes.push_back(c.get<int>());
      }
      base.fail_codes = std::move(codes);
    } else if (key == "seed") {
      // The reader may hold a whole number as signed or unsigned.
      if (!value.is_number_integer() ||
          (!value.is_number_unsigned() && value.get<std::int64_t>() < 0)) {
        return Fail(Error::New("faults: seed must be a whole number of zero or more"));
      }
      base.seed = value.get<std::uint64_t>();
    } else if (key == "cutWatchesAfter") {
      const Error bad = Error::New("faults: cutWatchesAfter must be a duration such as \"2s\"");
      if (!value.is_string()) return Fail(bad);
      Result<conv::Duration> d = conv::ParseDuration(value.get<std::string>());
      if (!d || d->count() < 0) return Fail(bad);
      // The cast drops any part below a millisecond: "1.5s" becomes 1500.
      base.cut_watches_after = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
    } else if (key == "users") {
      if (!value.is_array() ||
          !std::all_of(value.begin(), value.end(), [](const json& u) { return u.is_string(); })) {
        return Fail(Error::New("faults: users must be a list of user names"));
      }
      base.users = value.get<std::vector<std::string>>();
    } else if (key == "failAfterWrite") {
      if (!value.is_boolean())
        return Fail(Error::New("faults: failAfterWrite must be true or false"));
      base.fail_after_write = value.get<bool>();
    } else {
      return Fail(Errorf("faults: unknown key %v", QuoteText(key)));
    }
  }
  return base;
}

std::string FaultsDocument(const Faults& faults, const FaultCounts& counts) {
  // Starts as an object so that with nothing refused yet it prints as {} and not null.
  json by_code = json::object();
  for (const auto& [code, n] : counts.by_code) by_code[std::to_string(code)] = n;
  return json{{"faults",
               {{"failRatio", faults.fail_ratio},
                {"failCodes", faults.fail_codes},
                {"seed", faults.seed},
                {"cutWatchesAfter", conv::FormatDuration(faults.cut_watches_after)},
                {"users", faults.users},
                {"failAfterWrite", faults.fail_after_write}}},
              {"counts", {{"failed", counts.failed}, {"byCode", by_code}, {"cut", counts.cut}}}}
      .dump();
}

FaultInjector::FaultInjector(Faults faults) { Set(std::move(faults)); }

void FaultInjector::Set(Faults faults) {
  std::lock_guard lock(mu_);
  faults_ = std::move(faults);
  random_.seed(faults_.seed);
}

Faults FaultInjector::Get() const {
  std::lock_guard lock(mu_);
  return faults_;
}

FaultCounts FaultInjector::Counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

// Reads faults_ without locking, so the caller must hold mu_; locking here again would deadlock,
// as std::mutex is not recursive.
bool FaultInjector::Applies(std::string_view user) const {
  return faults_.users.empty() ||
         std::find(faults_.users.begin(), faults_.users.end(), user) != faults_.users.end();
}

// A served request uses one number of the generator and a refused one two, the second choosing the
// code. Requests of users not concerned, or at ratio 0, use none and so do not shift the sequence
// for the others.
int FaultInjector::Draw(std::string_view user) {
  std::lock_guard lock(mu_);
  if (faults_.fail_ratio <= 0 || faults_.fail_codes.empty() || !Applies(user)) return 0;
  // 53 bits of the draw as a fraction in [0, 1): the same on every standard library.
  const double x = static_cast<double>(random_() >> 11) * 0x1.0p-53;
  // x stays below 1, so ratio 1 refuses every request; at 0.3, an x of 0.29 is refused and 0.3 is
  // served.
  if (x >= faults_.fail_ratio) return 0;
  const int code = faults_.fail_codes[random_() % faults_.fail_codes.size()];
  ++counts_.failed;
  ++counts_.by_code[code];
  return code;
}

std::chrono::milliseconds FaultInjector::WatchCut(std::string_view user) const {
  std::lock_guard lock(mu_);
  if (!Applies(user)) return std::chrono::milliseconds(0);
  return faults_.cut_watches_after;
}

void FaultInjector::CountCut() {
  std::lock_guard lock(mu_);
  ++counts_.cut;
}

}  // namespace tessaly::kube::localapi
