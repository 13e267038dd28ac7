// The records of the service package, as lists for the test library's explicit instantiations:
// each list calls X(Type) once per record of its files (in their declaration order).
#pragma once

// common.h
#define TESSALY_SERVICE_V1_COMMON_RECORDS(X)                                              \
  X(DefinitionReference)                                                                  \
  X(Limits) X(Flag) X(AssignedFlag) X(NodeFlag) X(KeyValue) X(OwnedValue) X(CommonStatus) \
      X(TopologyQuery) X(ProtoPort) X(EndpointsGrouped) X(EndpointAddress) X(SizingRange) \
          X(ExtensionEntry)

// The runtime kinds: provision.h, instance.h, cluster.h, node.h, endpoint.h, state.h, operation.h.
#define TESSALY_SERVICE_V1_RUNTIME_RECORDS(X)                                                    \
  X(ProvisionMeta)                                                                               \
  X(RuntimeProvisionMeta) X(MetaDependencyProvision) X(PrimaryDependencyProvision)               \
      X(EndpointProvision) X(NodeProvision) X(ClusterProvision) X(ProvisionSpec)                 \
          X(ProvisionStatus) X(Provision) X(ProvisionList) X(InstanceDependency) X(InstanceSpec) \
              X(InstanceStatus) X(Instance) X(InstanceList) X(ClusterSpec) X(ClusterStatus)      \
                  X(ClusterStatusWithEndpoints) X(Cluster) X(ClusterList) X(NodeSpec)            \
                      X(NodeStatus) X(Node) X(NodeList) X(EndpointBackend) X(EndpointSpec)       \
                          X(EndpointStatus) X(EndpointStatusWithVo) X(Endpoint) X(EndpointList)  \
                              X(StateMeta) X(DependencyState) X(NodeState) X(EndpointState)      \
                                  X(ClusterState) X(InstanceState) X(StateStatus) X(State)       \
                                      X(StateList) X(OperationSpec) X(OperationStatus)           \
                                          X(Operation) X(OperationList)

// The definition-side kinds: definition.h, settings.h, config.h, environment.h.
#define TESSALY_SERVICE_V1_DEFINITION_RECORDS(X)                                                 \
  X(SettingDefinition)                                                                           \
  X(SettingOverride) X(RunDependency) X(Operator) X(DefinitionMeta) X(RuntimeDefinitionMeta)     \
      X(NodePredefinition) X(SetupPredefinition) X(NodeDefinition) X(SpecificSizingDefinition)   \
          X(ClusterSizing) X(EndpointDefinition) X(EndpointAssignment) X(ClusterDefinition)      \
              X(DefinitionSpec) X(DefinitionStatus) X(Definition) X(DefinitionList)              \
                  X(SettingsMeta) X(RuntimeSettingsMeta) X(NodePresetting) X(SetupPresetting)    \
                      X(SizingSettings) X(NodeSettings) X(EndpointSettings) X(ClusterSettings)   \
                          X(DependencySettings) X(OperatorSettings) X(SettingsSpec)              \
                              X(SettingsStatus) X(Settings) X(SettingsList) X(ConfigExtension)   \
                                  X(ConfigMeta) X(ConfigRuntimeMeta) X(NodeConfig)               \
                                      X(EndpointConfig) X(ClusterConfig) X(InstanceConfig)       \
                                          X(ConfigStatus) X(Config) X(ConfigList) X(Environment) \
                                              X(EnvironmentList)
