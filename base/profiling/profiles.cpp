#include "base/profiling/profiles.h"

#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>  // the profiler's functions, looked up once it is loaded
#include <link.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "utils/file/file.h"

namespace tessaly::profiling {

namespace {

constexpr std::size_t kProcFileLimit = 4 << 20;  // /proc texts; the command line is the largest
constexpr std::size_t kProfileFileLimit = 256
                                          << 20;  // a CPU profile of at most a minute is far less

constexpr std::array kNamedProfiles = {
    NamedProfile{"allocs", NamedProfile::Source::kNone,
                 "past allocations are not sampled in this process; see heap for its current "
                 "figures"},
    NamedProfile{"block", NamedProfile::Source::kNone,
                 "blocking events are not recorded in this process"},
    NamedProfile{"goroutine", NamedProfile::Source::kThreads,
                 "the threads of the process: id, state and name"},
    NamedProfile{"heap", NamedProfile::Source::kHeap,
                 "heap figures of the C library allocator and the kernel"},
    NamedProfile{"mutex", NamedProfile::Source::kNone,
                 "lock contention is not recorded in this process"},
    NamedProfile{"threadcreate", NamedProfile::Source::kThreads,
                 "the threads of the process: id, state and name"},
};

struct IndexLine {
  std::string_view name;
  std::string_view description;
};
constexpr std::array<IndexLine, 4> kRouteLines = {{
    {"cmdline", "the command line of the process, arguments separated by NUL bytes"},
    {"profile", "a CPU profile in the gperftools format; ?seconds=N sets its length (default 30)"},
    {"symbol", "function names for program addresses: POST 0x...+0x..."},
    {"trace", "not available: execution traces are not recorded in this process"},
}};

// Closes a directory stream when it goes out of scope.
struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

std::string_view StateName(char state) {
  switch (state) {
    case 'R':
      return "running";
    case 'S':
      return "sleeping";
    case 'D':
      return "disk sleep";
    case 'T':
      return "stopped";
    case 't':
      return "tracing stop";
    case 'Z':
      return "zombie";
    case 'X':
      return "dead";
    case 'I':
      return "idle";
    default:
      return "unknown";
  }
}

// "<tid> <state> (<state name>) <name>" from a task's stat line "tid (name) S ...". The name may
// hold blanks and parentheses, so it ends at the last ")". Control bytes in it become "?".
std::optional<std::string> ThreadLine(std::string_view tid, std::string_view stat) {
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 2 >= stat.size()) {
    return std::nullopt;
  }
  std::string name(stat.substr(open + 1, close - open - 1));
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  const char state = stat[close + 2];
  std::string line(tid);
  line += ' ';
  line += state;
  line += " (";
  line += StateName(state);
  line += ") ";
  line += name;
  return line;
}

std::string Hex(std::uintptr_t value) {
  char buf[2 + 2 * sizeof value];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, 16);
  return "0x" + std::string(buf, res.ptr);
}

// A number as the symbol route reads it: "0x" hexadecimal, a leading "0" octal, else decimal.
std::optional<std::uintptr_t> ParseAddress(std::string_view word) {
  int base = 10;
  if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
    word.remove_prefix(2);
    base = 16;
  } else if (word.size() > 1 && word[0] == '0') {
    word.remove_prefix(1);
    base = 8;
  }
  std::uintptr_t value = 0;
  const auto res = std::from_chars(word.data(), word.data() + word.size(), value, base);
  if (res.ec != std::errc() || res.ptr != word.data() + word.size()) return std::nullopt;
  return value;
}

// The functions of the program's own symbol table (the executable file's .symtab), read on the
// first lookup that needs it: the program does not export its functions to the dynamic linker, as
// a symbol table the linker holds in memory would cost every process a megabyte it never uses.
class ProgramSymbols {
 public:
  static const ProgramSymbols& Get() {
    static const ProgramSymbols symbols;
    return symbols;
  }

  // The mangled name of the function of the program that holds `pc`; none outside them.
  std::optional<std::string_view> Find(std::uintptr_t pc) const {
    if (pc < bias_) return std::nullopt;
    const std::uintptr_t at = pc - bias_;
    auto it = std::upper_bound(functions_.begin(), functions_.end(), at,
                               [](std::uintptr_t a, const Function& f) { return a < f.start; });
    if (it == functions_.begin()) return std::nullopt;
    --it;
    if (at - it->start >= it->size) return std::nullopt;
    return it->name;
  }

 private:
  struct Function {
    std::uintptr_t start;  // in the file's addresses
    std::uintptr_t size;
    std::string_view name;  // into names_
  };

  ProgramSymbols() {
    // The first object the dynamic linker reports is the program itself.
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* bias) {
          *static_cast<std::uintptr_t*>(bias) = info->dlpi_addr;
          return 1;
        },
        &bias_);
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st {};
    const std::uint64_t file_size =
        ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    // `size` bytes at `offset`, when the file holds them.
    const auto read = [&](std::uint64_t offset, std::uint64_t size, void* out) {
      if (offset > file_size || size > file_size - offset) return false;
      auto* to = static_cast<char*>(out);
      while (size > 0) {
        const ssize_t n = ::pread(fd, to, size, static_cast<off_t>(offset));
        if (n <= 0) return false;
        to += n;
        offset += static_cast<std::uint64_t>(n);
        size -= static_cast<std::uint64_t>(n);
      }
      return true;
    };
    Load(read);
    ::close(fd);
    std::sort(functions_.begin(), functions_.end(),
              [](const Function& a, const Function& b) { return a.start < b.start; });
  }

  template <class Read>
  void Load(const Read& read) {
    static_assert(sizeof(void*) == 8, "the program's symbols are read as 64-bit ELF");
    Elf64_Ehdr header{};
    if (!read(0, sizeof header, &header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)) {
      return;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!read(header.e_shoff, sections.size() * sizeof(Elf64_Shdr), sections.data())) return;
    for (const Elf64_Shdr& table : sections) {
      if (table.sh_type != SHT_SYMTAB || table.sh_link >= sections.size()) continue;
      const Elf64_Shdr& strings = sections[table.sh_link];
      std::vector<Elf64_Sym> symbols(table.sh_size / sizeof(Elf64_Sym));
      names_.resize(strings.sh_size);
      if (!read(table.sh_offset, symbols.size() * sizeof(Elf64_Sym), symbols.data()) ||
          !read(strings.sh_offset, names_.size(), names_.data())) {
        names_.clear();
        return;
      }
      for (const Elf64_Sym& sym : symbols) {
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_size == 0 ||
            sym.st_name >= names_.size()) {
          continue;
        }
        // Names end in a NUL byte; one that runs off the table ends with it.
        const std::size_t end = names_.find('\0', sym.st_name);
        const std::string_view name(names_.data() + sym.st_name,
                                    (end == std::string::npos ? names_.size() : end) - sym.st_name);
        functions_.push_back({sym.st_value, sym.st_size, name});
      }
      return;
    }
  }

  std::uintptr_t bias_ = 0;
  std::string names_;
  std::vector<Function> functions_;
};

// The name of the function that holds `pc`, demangled; none when neither the dynamic linker nor
// the program's own symbol table knows a function there. The nearest exported symbol below `pc`
// is taken only when `pc` lies within its size, so an address in a function the linker cannot see
// is not pinned on its neighbour.
std::optional<std::string> FunctionName(std::uintptr_t pc) {
  Dl_info info{};
  void* extra = nullptr;  // the symbol's table entry, for its size
  std::string_view name;
  if (::dladdr1(reinterpret_cast<void*>(pc), &info, &extra, RTLD_DL_SYMENT) != 0 &&
      info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    const auto* sym = static_cast<const ElfW(Sym)*>(extra);
    const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    if (sym == nullptr || sym->st_size == 0 || pc - start < sym->st_size) name = info.dli_sname;
  }
  if (name.empty()) {
    const std::optional<std::string_view> own = ProgramSymbols::Get().Find(pc);
    if (!own) return std::nullopt;
    name = *own;
  }
  const std::string mangled(name);
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), &std::free);
  if (status == 0 && demangled != nullptr) return std::string(demangled.get());
  return mangled;
}

// A directory only this process's user can enter, for the profiler's output file.
Result<std::string> MakePrivateDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  path += "/tessaly-cpu-XXXXXX";
  if (::mkdtemp(path.data()) == nullptr) {
    return Fail(
        Errorf("unable to create a directory for the CPU profile: %v", file::ErrnoText(errno)));
  }
  return path;
}

std::atomic<bool> profile_running{false};

// The CPU profiler's functions. The profiler's library (with the unwinder and the decompressor it
// brings) is loaded when the first profile is asked for, so that a process nobody profiles maps
// none of it; it stays loaded, as its signal handler may still be set.
struct Profiler {
  decltype(&::ProfilerStart) start = nullptr;
  decltype(&::ProfilerStop) stop = nullptr;
};

// Called while a profile is being taken (profile_running), so never twice at the same time.
Result<Profiler> LoadProfiler() {
  static Profiler loaded;
  if (loaded.start != nullptr) return loaded;
  void* library = ::dlopen(TESSALY_PROFILER_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return Fail(Errorf("unable to load the CPU profiler: %s", ::dlerror()));
  }
  Profiler found{
      .start = reinterpret_cast<decltype(&::ProfilerStart)>(::dlsym(library, "ProfilerStart")),
      .stop = reinterpret_cast<decltype(&::ProfilerStop)>(::dlsym(library, "ProfilerStop"))};
  if (found.start == nullptr || found.stop == nullptr) {
    return Fail(Errorf("unable to load the CPU profiler: %s has no ProfilerStart or ProfilerStop",
                       TESSALY_PROFILER_LIBRARY));
  }
  loaded = found;
  return loaded;
}

}  // namespace

std::span<const NamedProfile> NamedProfiles() { return kNamedProfiles; }

const NamedProfile* FindNamedProfile(std::string_view name) {
  for (const NamedProfile& p : kNamedProfiles) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

std::string IndexPage() {
  std::vector<std::pair<std::string_view, std::string>> lines;
  for (const NamedProfile& p : kNamedProfiles) {
    std::string text(p.description);
    if (p.source == NamedProfile::Source::kNone) text.insert(0, "not available: ");
    lines.emplace_back(p.name, std::move(text));
  }
  for (const IndexLine& line : kRouteLines) lines.emplace_back(line.name, line.description);
  std::ranges::sort(lines);
  std::string out =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "Profiles:<br>\n<table>\n";
  for (const auto& [name, text] : lines) {
    out += Sprintf("<tr><td><a href=\"%v\">%v</a></td><td>%v</td></tr>\n", name, name, text);
  }
  out += "</table>\n</body>\n</html>\n";
  return out;
}

Result<std::string> CommandLine() {
  auto text = file::ReadFile("/proc/self/cmdline", kProcFileLimit);
  if (!text) return Fail(text.error());
  // The kernel ends every argument with a NUL; between arguments is where they belong.
  if (!text->empty() && text->back() == '\0') text->pop_back();
  return text;
}

Result<std::string> HeapText() {
  const struct mallinfo2 mi = ::mallinfo2();
  std::string out = Sprintf("heap figures of process %d\n\n", ::getpid());
  out += "C library allocator (mallinfo2):\n";
  const std::pair<std::string_view, std::size_t> figures[] = {
      {"arena_bytes", mi.arena},         {"in_use_bytes", mi.uordblks},
      {"free_bytes", mi.fordblks},       {"free_chunks", mi.ordblks},
      {"mmapped_bytes", mi.hblkhd},      {"mmapped_regions", mi.hblks},
      {"releasable_bytes", mi.keepcost},
  };
  for (const auto& [name, value] : figures) out += Sprintf("%v: %v\n", name, value);
#if defined(__SANITIZE_ADDRESS__)
  out +=
      "note: this build allocates through AddressSanitizer, whose memory is not in these "
      "figures\n";
#endif
  auto status = file::ReadFile("/proc/self/status", kProcFileLimit);
  if (!status) return Fail(status.error());
  out += "\nkernel (/proc/self/status):\n";
  std::string_view rest = *status;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("Vm") || line.starts_with("Rss") || line.starts_with("Threads:")) {
      out += line;
      out += '\n';
    }
  }
  return out;
}

Result<std::string> ThreadText() {
  std::unique_ptr<DIR, DirCloser> dir(::opendir("/proc/self/task"));
  if (dir == nullptr) {
    return Fail(Errorf("open /proc/self/task: %v", file::ErrnoText(errno)));
  }
  std::vector<std::pair<long, std::string>> threads;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view tid = entry->d_name;
    long id = 0;
    const auto res = std::from_chars(tid.data(), tid.data() + tid.size(), id);
    if (res.ec != std::errc() || res.ptr != tid.data() + tid.size()) continue;  // "." and ".."
    // A thread that ended since the listing has no stat any more; it is left out.
    auto stat = file::ReadFile("/proc/self/task/" + std::string(tid) + "/stat", kProcFileLimit);
    if (!stat) continue;
    if (auto line = ThreadLine(tid, *stat)) threads.emplace_back(id, std::move(*line));
  }
  std::ranges::sort(threads);
  std::string out = Sprintf("threads: %d\n", threads.size());
  for (const auto& [id, line] : threads) {
    out += line;
    out += '\n';
  }
  return out;
}

std::string SymbolText(std::string_view request) {
  // Any number above zero tells a profile reader that symbols can be looked up here.
  std::string out = "num_symbols: 1\n";
  while (!request.empty()) {
    const auto plus = request.find('+');
    std::string_view word = request.substr(0, plus);
    request = plus == std::string_view::npos ? std::string_view() : request.substr(plus + 1);
    while (!word.empty() && std::strchr(" \t\r\n", word.back()) != nullptr) word.remove_suffix(1);
    while (!word.empty() && std::strchr(" \t\r\n", word.front()) != nullptr) word.remove_prefix(1);
    const auto pc = ParseAddress(word);
    if (!pc || *pc == 0) continue;
    if (auto name = FunctionName(*pc)) out += Hex(*pc) + " " + *name + "\n";
  }
  return out;
}

Result<std::chrono::seconds> ProfileDuration(std::optional<std::string_view> seconds,
                                             std::chrono::seconds cap) {
  if (!seconds) return std::min(kDefaultProfileDuration, cap);
  const std::string_view text = *seconds;
  const auto invalid = [&] {
    return Fail(Errorf("invalid seconds \"%v\": want a whole number of seconds above zero", text));
  };
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  std::int64_t value = 0;
  const auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec == std::errc::result_out_of_range) return cap;
  if (value <= 0) return invalid();
  return std::min(std::chrono::seconds(value), cap);
}

Result<std::string> TakeCpuProfile(std::chrono::seconds duration,
                                   const std::function<bool(std::chrono::seconds)>& wait) {
  bool idle = false;
  if (!profile_running.compare_exchange_strong(idle, true)) return Fail(ErrProfileRunning);
  struct Release {
    ~Release() { profile_running = false; }
  } release;

  const Result<Profiler> profiler = LoadProfiler();
  if (!profiler) return Fail(profiler.error());
  auto dir = MakePrivateDir();
  if (!dir) return Fail(dir.error());
  const std::string path = *dir + "/cpu.prof";
  struct Cleanup {
    const std::string& dir;
    const std::string& path;
    ~Cleanup() {
      ::unlink(path.c_str());
      ::rmdir(dir.c_str());
    }
  } cleanup{*dir, path};

  if (profiler->start(path.c_str()) == 0) {
    return Fail(Error::New("unable to start the CPU profiler (is the process profiled already?)"));
  }
  const bool complete = wait(duration);
  profiler->stop();
  if (!complete) return Fail(ErrProfileInterrupted);
  return file::ReadFile(path, kProfileFileLimit);
}

}  // namespace tessaly::profiling
