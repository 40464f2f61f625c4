#include "report/json_writer.h"
namespace vorel {
std::string encode_report(const ReportMap&) { return "{}"; }  // placeholder
}  // namespace vorel
