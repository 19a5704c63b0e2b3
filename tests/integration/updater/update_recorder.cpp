// The new version in the restart tests: writes down the arguments it was started with and whether
// the session marker was still there, into the file its first argument names.
//
//   update_recorder <record> <marker> [more arguments]
#include <filesystem>
#include <fstream>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::ofstream record(argv[1], std::ios::trunc);
  for (int i = 0; i < argc; ++i) record << "argument " << argv[i] << "\n";
  std::error_code ignored;
  record << "marker " << (std::filesystem::exists(argv[2], ignored) ? "present" : "gone") << "\n";
  return 0;
}
