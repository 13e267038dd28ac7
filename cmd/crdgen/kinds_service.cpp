// The schemas of the service group's kinds.
#include "apis/service/v1/cluster.h"
#include "apis/service/v1/config.h"
#include "apis/service/v1/definition.h"
#include "apis/service/v1/endpoint.h"
#include "apis/service/v1/environment.h"
#include "apis/service/v1/instance.h"
#include "apis/service/v1/node.h"
#include "apis/service/v1/operation.h"
#include "apis/service/v1/provision.h"
#include "apis/service/v1/settings.h"
#include "apis/service/v1/state.h"
#include "cmd/crdgen/schema_impl.h"

// Each line explicitly instantiates KindSchema for one kind. schema.h only declares that template,
// so crds.cpp, which takes its address, links against the code made here. A new kind needs both a
// line like these and a row in ShippedKinds. A member type the walk cannot map stops compilation
// here.
TESSALY_CRDGEN_KIND(tessaly::service::v1::Cluster);
TESSALY_CRDGEN_KIND(tessaly::service::v1::Config);
TESSALY_CRDGEN_KIND(tessaly::service::v1::Definition);
TESSALY_CRDGEN_KIND(tessaly::service::v1::Endpoint);
TESSALY_CRDGEN_KIND(tessaly::service::v1::Environment);
TESSALY_CRDGEN_KIND(tessaly::service::v1::Instance);
TESSALY_CRDGEN_KIND(tessaly::service::v1::Node);
TESSALY_CRDGEN_KIND(tessaly::service::v1::Operation);
TESSALY_CRDGEN_KIND(tessaly::service::v1::Provision);
TESSALY_CRDGEN_KIND(tessaly::service::v1::Settings);
TESSALY_CRDGEN_KIND(tessaly::service::v1::State);
