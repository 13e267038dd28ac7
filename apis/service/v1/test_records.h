// The records of the service package as lists for the test library's explicit instantiations:
// each list calls X(Type) once per record of one header, in declaration order.
#pragma once

// clang-format off
// common.h
#define TESSALY_SERVICE_V1_COMMON_RECORDS(X) \
  X(DefinitionReference) X(Limits) X(Flag) X(AssignedFlag) X(NodeFlag) X(KeyValue) X(OwnedValue) \
  X(CommonStatus) X(TopologyQuery) X(ProtoPort) X(EndpointsGrouped) X(EndpointAddress) \
  X(SizingRange) X(ExtensionEntry)

// provision.h
#define TESSALY_SERVICE_V1_PROVISION_RECORDS(X) \
  X(ProvisionMeta) X(RuntimeProvisionMeta) X(MetaDependencyProvision) \
  X(PrimaryDependencyProvision) X(EndpointProvision) X(NodeProvision) X(ClusterProvision) \
  X(ProvisionSpec) X(ProvisionStatus) X(Provision) X(ProvisionList)

// instance.h
#define TESSALY_SERVICE_V1_INSTANCE_RECORDS(X) \
  X(InstanceDependency) X(InstanceSpec) X(InstanceStatus) X(Instance) X(InstanceList)

// cluster.h
#define TESSALY_SERVICE_V1_CLUSTER_RECORDS(X) \
  X(ClusterSpec) X(ClusterStatus) X(ClusterStatusWithEndpoints) X(Cluster) X(ClusterList)

// node.h
#define TESSALY_SERVICE_V1_NODE_RECORDS(X) \
  X(NodeSpec) X(NodeStatus) X(Node) X(NodeList)

// endpoint.h
#define TESSALY_SERVICE_V1_ENDPOINT_RECORDS(X) \
  X(EndpointBackend) X(EndpointSpec) X(EndpointStatus) X(EndpointStatusWithVo) X(Endpoint) \
  X(EndpointList)

// state.h
#define TESSALY_SERVICE_V1_STATE_RECORDS(X) \
  X(StateMeta) X(DependencyState) X(NodeState) X(EndpointState) X(ClusterState) X(InstanceState) \
  X(StateStatus) X(State) X(StateList)

// operation.h
#define TESSALY_SERVICE_V1_OPERATION_RECORDS(X) \
  X(OperationSpec) X(OperationStatus) X(Operation) X(OperationList)

// definition.h
#define TESSALY_SERVICE_V1_DEFINITION_RECORDS(X) \
  X(SettingDefinition) X(SettingOverride) X(RunDependency) X(Operator) X(DefinitionMeta) \
  X(RuntimeDefinitionMeta) X(NodePredefinition) X(SetupPredefinition) X(NodeDefinition) \
  X(SpecificSizingDefinition) X(ClusterSizing) X(EndpointDefinition) X(EndpointAssignment) \
  X(ClusterDefinition) X(DefinitionSpec) X(DefinitionStatus) X(Definition) X(DefinitionList)

// settings.h
#define TESSALY_SERVICE_V1_SETTINGS_RECORDS(X) \
  X(SettingsMeta) X(RuntimeSettingsMeta) X(NodePresetting) X(SetupPresetting) X(SizingSettings) \
  X(NodeSettings) X(EndpointSettings) X(ClusterSettings) X(DependencySettings) \
  X(OperatorSettings) X(SettingsSpec) X(SettingsStatus) X(Settings) X(SettingsList)

// config.h
#define TESSALY_SERVICE_V1_CONFIG_RECORDS(X) \
  X(ConfigExtension) X(ConfigMeta) X(ConfigRuntimeMeta) X(NodeConfig) X(EndpointConfig) \
  X(ClusterConfig) X(InstanceConfig) X(ConfigStatus) X(Config) X(ConfigList)

// environment.h
#define TESSALY_SERVICE_V1_ENVIRONMENT_RECORDS(X) \
  X(Environment) X(EnvironmentList)

// The records ExpectDeepCopy and ExpectBadInputHandled are compiled for: every kind and list kind,
// and the parts the tests check on their own (add a record here to check it).
#define TESSALY_SERVICE_V1_CHECKED_RUNTIME_RECORDS(X) \
  X(Provision) X(ProvisionList) X(Instance) X(InstanceList) X(Cluster) X(ClusterList) X(Node) \
  X(NodeList) X(Endpoint) X(EndpointList) X(State) X(StateList) X(Operation) X(OperationList) \
  X(ProvisionSpec) X(ClusterStatusWithEndpoints)
#define TESSALY_SERVICE_V1_CHECKED_DEFINITION_RECORDS(X) \
  X(Definition) X(DefinitionList) X(Settings) X(SettingsList) X(Config) X(ConfigList) \
  X(Environment) X(EnvironmentList) X(SettingsSpec)
// clang-format on
