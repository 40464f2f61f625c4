#include "report/float_text.h"
namespace vorel {
std::size_t format_float(double, char*) { return 0; }  // placeholder
}  // namespace vorel
