# The image deploy/30-deployment.yaml runs: `make image` builds it.
#
# The build stage installs what scripts/install-deps installs and builds the release programs as
# `make release` does. The runtime stage holds the tessaly binary, the Debian packages of the shared
# libraries it links (tests/deploy checks the list against `ldd` of the release binary) and the CA
# certificates, and runs as the numeric user and group the Deployment's securityContext names, so
# that the kubelet can tell the user is not root (runAsNonRoot).

FROM debian:12 AS build
WORKDIR /src
# The packages first, so that a change of the sources alone reuses this layer.
COPY scripts/install-deps scripts/packages.txt scripts/
RUN scripts/install-deps && rm -rf /var/lib/apt/lists/*
COPY . .
RUN make release JOBS="$(nproc)"

FROM debian:12-slim AS runtime
RUN apt-get update -qq \
    && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
       ca-certificates \
       libgcc-s1 \
       libre2-9 \
       libssl3 \
       libstdc++6 \
       libtomlplusplus3 \
       libyaml-cpp0.7 \
    && rm -rf /var/lib/apt/lists/* \
    && groupadd --system --gid 65532 tessaly \
    && useradd --system --uid 65532 --gid 65532 --no-create-home --home-dir /nonexistent \
       --shell /usr/sbin/nologin tessaly
COPY --from=build /src/build/release/cmd/tessaly/tessaly /usr/local/bin/tessaly
USER 65532:65532
# The root command is the daemon: the Deployment gives only its options (args).
ENTRYPOINT ["/usr/local/bin/tessaly"]
