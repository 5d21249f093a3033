#ifndef COMMON_ENGINE_CORE_KWSR_PDF_THRESHOLD_TABLE_H_
#define COMMON_ENGINE_CORE_KWSR_PDF_THRESHOLD_TABLE_H_

#include <cstdio>
#include <string>
#include <vector>

namespace quor {

// The per-pdf threshold1 table of custom keywords: one "<pdf id> <threshold>" per line (blanks
// or tabs between), read up to the end of the file or the first empty line; lines of at most
// 1024 characters. Each good line sets thresholds[id]; a line without exactly two fields, with
// fields that are no integer and number, or with an id outside 0 .. size - 1 is logged (one
// Error) and changes nothing. Afterwards every value above 0, below -1 or NaN is reported with
// a Warning (it stays). `thresholds` keeps its size. Always 0.
int ReadPdfThresholdTable(FILE* file, std::vector<float>* thresholds);

// The table from the file at `path`: 0 for an empty path (nothing read) or a read file; -1,
// with one Error line, when the file cannot be opened or is refused (not a regular file, or
// larger than a model table may be).
int ReadPdfThresholdFile(const std::string& path, std::vector<float>* thresholds);

}  // namespace quor

#endif  // COMMON_ENGINE_CORE_KWSR_PDF_THRESHOLD_TABLE_H_
