// The DNS names of a node's or endpoint's record object copied onto the labels of the object that
// serves the record (an updatable pod, a core service), after checking that the record object is
// complete: one record with a name, at most one target.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "apis/kubefed/v1alpha1/dns.h"
#include "apis/record/containers.h"
#include "kube/client/client.h"
#include "utils/error/error.h"

namespace tessaly::controllers::service {

// The record object lacks something the Provision reconciler or a later pass fills in.
inline const Error ErrIncomplete = Error::New("incomplete");
// The record object holds more than one node or endpoint can serve.
inline const Error ErrInvalid = Error::New("invalid");

// Sets dns.service.qel.vorn/name to the record object's name and dns.service.qel.vorn/fqdn to its
// record's dnsName, overwriting them and leaving every other entry alone. Fails, changing nothing,
// at the first of: no object ("incomplete dns: missing dns endpoint"), no name, no record, more
// than one record (invalid), no dnsName, two or more targets (invalid).
Error mustSetDNSLabels(const kubefed::v1alpha1::DNSEndpoint* dns, record::Map<std::string>& labels);

// Whether a node's or endpoint's pass writes its DNS record object, as built from `before`: a
// record that holds no target and gets none waits with its labels for the first targets, which
// carry them (a new record comes in a burst of passes before its pods have addresses); an object
// without a record is labelled at once.
bool dnsTargetsToWrite(const kubefed::v1alpha1::DNSEndpoint& dns,
                       const kubefed::v1alpha1::DNSEndpoint& before);

// The first label that the API server would refuse: its key and value, whether the key or the
// value is refused, and the server's texts joined by "; ".
struct labelFault {
  std::string key;
  std::string value;
  bool of_key = false;
  std::string texts;
};
// The fault of one label, if the server would refuse it.
std::optional<labelFault> labelFaultOf(const std::string& key, const std::string& value);
// The first entry, in key order, that the server would refuse; with `stored` (labels the server
// holds), passing over the entries it holds with the same value.
std::optional<labelFault> firstLabelFault(
    const std::map<std::string, std::string>& labels,
    const std::map<std::string, std::string>* stored = nullptr);

// Checks the labels (or a selector) computed for an object before it is written, by the rules the
// API server applies: the first entry, in key order, whose key or value it would refuse gives
// "invalid <what> key <key>: <texts>" or "invalid <what> value of <key>: <texts>" (texts joined by
// "; "). An object the server refuses as invalid gets no status, so the reason is shown this way.
Error checkLabels(const std::map<std::string, std::string>& labels, std::string_view what);

// Every label of `object` (its kind and name, as "cluster ns/name") that the server would refuse:
// a permanent error naming the object, key and value. Empty `object`: the error names no object.
// With `stored`, the labels the server holds for the object: it accepted them, so an entry with
// the same key and value there is not checked again.
Error checkObjectLabels(std::string_view object, const std::map<std::string, std::string>& labels,
                        const std::map<std::string, std::string>* stored = nullptr);

// The namespace of every node's and endpoint's DNS record object.
inline constexpr const char* kDNSNamespace = "qel-system";

// The time to live of every record the system writes, in seconds.
inline constexpr std::int64_t kDNSRecordTTL = 180;

// The one record of the DNS record object `name` as the system writes it: the DNS name `name` in
// `domain`, type "A" and kDNSRecordTTL, without a target.
kubefed::v1alpha1::Endpoint recordOf(const std::string& name, const std::string& domain);

// Reads the DNS record object `name` that the Node or Endpoint called `served` names into `dns`,
// as getDNSEndpoint (common.h) does. A Provision makes the record of a Node or an Endpoint named
// after it once that one shows its addresses, with them as the targets of its create: until then
// a record of the object's own name that is not there is read as it will be made (in the
// namespace of every record, one record of recordOf in `domain`) and `awaited` is set. Without a
// domain a record not there fails the read.
Error readServedRecord(kube::Client& client, std::stop_token stop, const std::string& served,
                       const std::string& name, const std::string& domain,
                       kubefed::v1alpha1::DNSEndpoint& dns, bool& awaited);

// The name the API server gives an object created with `prefix` as its generateName: the prefix,
// cut to 58 bytes, followed by 5 characters of "bcdfghjklmnpqrstvwxz2456789", each drawn from
// `random` (a random engine's draw; empty: a random engine of the thread, seeded at random).
std::string generatedName(std::string_view prefix, const std::function<std::uint64_t()>& random);

// "resource name may not be empty": an object named by an empty reference.
inline const Error ErrEmptyName = Error::New("resource name may not be empty");

// Reads the object `name` in `ns`; fails with "unable to fetch <what> <ns>/<name>: %w".
template <class T>
Error getNamed(kube::Client& client, std::stop_token stop, std::string_view what,
               const std::string& ns, const std::string& name, T& out) {
  Error err = name.empty() ? ErrEmptyName : client.Get({ns, name}, out, stop);
  if (err) return Errorf("unable to fetch %s %s/%s: %w", what, ns, name, err);
  return {};
}

// The JSON type of a value in error texts: "a text", "a number", "a list", "an object", ...
const char* jsonKindOf(const nlohmann::json& value);

}  // namespace tessaly::controllers::service
