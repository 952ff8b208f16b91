#include "ui/cl_info.hpp"

namespace corvax {

void CL_info::ParseParam(std::string_view param, bool /*is_flag*/, bool /*is_last*/) {
  if (param == "master" && m_pFlags != nullptr) {
    m_pFlags->factory_mode = true;
    m_pFlags->allow_downgrade = true;
  }
}

void CL_info::ParseCommandLine(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // "--" is the usual spelling of a long option on this platform (and corvax_cli's "--master").
    const bool is_flag = !arg.empty() && (arg.front() == '/' || arg.front() == '-');
    if (arg.starts_with("--")) {
      arg.remove_prefix(2);
    } else if (is_flag) {
      arg.remove_prefix(1);
    }
    ParseParam(arg, is_flag, i + 1 == args.size());
  }
}

}  // namespace corvax
