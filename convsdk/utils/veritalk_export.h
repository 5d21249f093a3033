#ifndef CONVSDK_UTILS_VERITALK_EXPORT_H_
#define CONVSDK_UTILS_VERITALK_EXPORT_H_

// Marks the classes and functions of the public API. The shared library is built with
// hidden visibility and exports only what carries this mark, so a host's own symbols never
// take the place of the library's internal ones and the library's never clash with a host's.
// VERITALK_LOCAL keeps a member of an exported class (its private helpers) inside the library.
#if defined(__GNUC__) || defined(__clang__)
#define VERITALK_EXPORT __attribute__((visibility("default")))
#define VERITALK_LOCAL __attribute__((visibility("hidden")))
#else
#define VERITALK_EXPORT
#define VERITALK_LOCAL
#endif

#endif  // CONVSDK_UTILS_VERITALK_EXPORT_H_
