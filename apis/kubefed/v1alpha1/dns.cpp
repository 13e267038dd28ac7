/*
 * Registers four DNS kinds and their lists with a type registry through one shared builder.
 * GetSchemeBuilder creates it on the first call from NewSchemeBuilder, which queues a step per
 * kind. No registry is touched until AddToScheme runs those steps in order on the caller's scheme,
 * so the same builder can fill several schemes. The macro lines pair with the declarations at the
 * end of dns.h.
 */
#include "apis/kubefed/v1alpha1/dns.h"

#include "apis/compare/compare_impl.h"
#include "apis/record/json_impl.h"
#include "apis/textform/textform_impl.h"

TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::Endpoint);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpointSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpointStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpoint);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpointList);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::Domain);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::DomainList);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::IngressDNSRecordSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::ClusterIngressDNS);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::IngressDNSRecordStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::IngressDNSRecord);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::IngressDNSRecordList);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::ServiceDNSRecordSpec);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::ClusterDNS);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::ServiceDNSRecordStatus);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::ServiceDNSRecord);
TESSALY_RECORD_JSON_INSTANTIATE(tessaly::kubefed::v1alpha1::ServiceDNSRecordList);
// Text and compare support covers DNSEndpoint alone, the one kind here that is written.
TESSALY_RECORD_TEXT_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpoint);
TESSALY_RECORD_COMPARE_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpoint);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::kubefed::v1alpha1::DNSEndpoint,
                              tessaly::kubefed::v1alpha1::DNSEndpointList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::kubefed::v1alpha1::Domain,
                              tessaly::kubefed::v1alpha1::DomainList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::kubefed::v1alpha1::IngressDNSRecord,
                              tessaly::kubefed::v1alpha1::IngressDNSRecordList);
TESSALY_KUBE_KIND_INSTANTIATE(tessaly::kubefed::v1alpha1::ServiceDNSRecord,
                              tessaly::kubefed::v1alpha1::ServiceDNSRecordList);

namespace tessaly::kubefed::v1alpha1 {

Error SchemeBuilder::AddToScheme(kube::Scheme& scheme) const {
  for (const Step& step : steps_) {
    // Kinds added by earlier steps stay in the scheme when a later step fails.
    if (Error err = step(scheme)) return err;
  }
  return {};
}

namespace {

// The types are fixed at compile time, so steps for different kinds fit the same Step type. The
// lambda copies the string views but not their characters, so the names must outlive the builder,
// as string literals do.
template <class Kind, class List>
SchemeBuilder::Step Registration(std::string_view kind, std::string_view list_kind,
                                 std::string_view resource) {
  return [kind, list_kind, resource](kube::Scheme& scheme) {
    return scheme.Add<Kind, List>(GroupVersion, kind, list_kind, resource);
  };
}

SchemeBuilder NewSchemeBuilder() {
  // Copies GroupVersion, which must be initialised by then; dns.h defines it ahead of
  // kBuilderAtStart, so that holds for the call at start-up.
  SchemeBuilder builder(GroupVersion);
  builder.Register(
      Registration<DNSEndpoint, DNSEndpointList>("DNSEndpoint", "DNSEndpointList", "dnsendpoints"));
  builder.Register(Registration<Domain, DomainList>("Domain", "DomainList", "domains"));
  builder.Register(Registration<IngressDNSRecord, IngressDNSRecordList>(
      "IngressDNSRecord", "IngressDNSRecordList", "ingressdnsrecords"));
  builder.Register(Registration<ServiceDNSRecord, ServiceDNSRecordList>(
      "ServiceDNSRecord", "ServiceDNSRecordList", "servicednsrecords"));
  return builder;
}

// Built while the program initialises, before any registry is filled.
[[maybe_unused]] const SchemeBuilder& kBuilderAtStart = GetSchemeBuilder();

}  // namespace

// The local static is built once, even if first calls come from several threads. Callers get a
// const reference, so they cannot Register further steps.
const SchemeBuilder& GetSchemeBuilder() {
  static const SchemeBuilder builder = NewSchemeBuilder();
  return builder;
}

Error AddToScheme(kube::Scheme& scheme) { return GetSchemeBuilder().AddToScheme(scheme); }

}  // namespace tessaly::kubefed::v1alpha1
