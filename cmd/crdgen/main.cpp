// crdgen DIR: writes the CustomResourceDefinition of every custom kind the process serves into DIR
// (deploy/crds), those of kinds another project owns into their folder below it.
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/crdgen/schema.h"
#include "utils/file/file.h"

int main(int argc, char** argv) {
  namespace crdgen = tessaly::crdgen;
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: crdgen DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  tessaly::Result<std::vector<crdgen::Crd>> crds = crdgen::AllCrds();
  if (!crds) {
    std::fprintf(stderr, "crdgen: %s\n", crds.error().Message().c_str());
    return 1;
  }
  for (const crdgen::Crd& crd : *crds) {
    const std::filesystem::path folder = crd.folder.empty() ? dir : dir / crd.folder;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      std::fprintf(stderr, "crdgen: %s: %s\n", folder.c_str(), ec.message().c_str());
      return 1;
    }
    const std::string path = (folder / crd.FileName()).string();
    if (tessaly::Error err = tessaly::file::WriteFileAtomic(path, crdgen::CrdYaml(crd), 0644)) {
      std::fprintf(stderr, "crdgen: %s\n", err.Message().c_str());
      return 1;
    }
  }
  return 0;
}
