# Writes the build constants (version, commit, suffix, date, target).
find_package(Git QUIET)
set(commit "unknown")
set(suffix "")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=7 HEAD
    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0 AND out)
    set(commit "${out}")
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
      OUTPUT_VARIABLE status RESULT_VARIABLE rc2 ERROR_QUIET)
    if(rc2 EQUAL 0 AND NOT status STREQUAL "")
      set(suffix "-dirty")
    endif()
  endif()
endif()
# string(TIMESTAMP) honours SOURCE_DATE_EPOCH.
string(TIMESTAMP date "%Y-%m-%d" UTC)
set(content "// Generated at build time; do not edit.
#include \"base/build_info.h\"
namespace tervald::build {
const char* const kVersion = \"${VERSION}\";
const char* const kCommit = \"${commit}\";
const char* const kCommitSuffix = \"${suffix}\";
const char* const kDate = \"${date}\";
const char* const kTarget = \"${ARCH}\";
}  // namespace tervald::build
")
set(tmp "${OUTPUT}.tmp")
file(WRITE "${tmp}" "${content}")
file(COPY_FILE "${tmp}" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${tmp}")
