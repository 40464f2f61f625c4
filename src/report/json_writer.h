// The report encoder: a ReportMap as one compact JSON text (RFC 8259).
//
// PLACEHOLDER INTERFACE: the encoder implementation fills this in.
//
// Layout: {"name":{"total_count":N,"null_count":N,"min_val":F,"max_val":F,
// "estimated_cardinality":N},...} with no white space; an empty map is "{}".
// Pure function of its input; safe from any thread.
#pragma once

#include <string>

#include "report/column_report.h"

namespace vorel {

// Never fails: names are text and values are integers, floats or null.
std::string encode_report(const ReportMap& reports);

}  // namespace vorel
