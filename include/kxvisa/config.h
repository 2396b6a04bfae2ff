// SPDX-License-Identifier: MIT
/*
 * kxvisa/config.h - configuration queries and the location of the
 * configuration file.
 *
 * The queries read keys of an INI file ("visaconf.ini" or any other file the
 * caller names). Each process caches one parsed file: the first query of a
 * file loads it, later queries of the same file use the cache while the
 * file's last-write time stays the same, and a query of another file
 * replaces the cache. Section and key names compare without regard to case
 * and to surrounding white space. Values are the text after the "=", less
 * surrounding white space and one surrounding pair of double or single
 * quotes; keys named "<base> Line1", "<base> Line2", ... are joined into one
 * key "<base>". A key with nothing after the "=" is not stored.
 *
 * Text arguments are NUL-terminated 8-bit strings; a file name has at most
 * 259 characters (a longer one is treated as a file that cannot be found).
 * Any thread may call these functions.
 *
 * BUFFER SIZES: output buffers carry no size; the caller provides the room.
 *   visaGetIniString / visaGetIniIndexString: the value buffer must hold the
 *     longest value or default text the caller may meet, with its
 *     terminator. The whole text is copied.
 *   visaFrameworkPath: at least 256 bytes; visaConfigIniPath: at least 260
 *     bytes (the paths produced have at most 153 characters).
 */
#ifndef KXVISA_CONFIG_H
#define KXVISA_CONFIG_H

#include "kxvisa/types.h"

KXVISA_BEGIN_DECLS

/* A file's last-write time: 100-ns intervals since 1601-01-01 UTC, low and
 * high 32 bits. Compared only for equality; all zero stands for a file that
 * cannot be found. */
typedef struct kxvisaFileTime {
  ViUInt32 dwLowDateTime;
  ViUInt32 dwHighDateTime;
} kxvisaFileTime;
KXVISA_STATIC_ASSERT(sizeof(kxvisaFileTime) == 8, "file time is 8 bytes");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFileTime, dwLowDateTime) == 0, "dwLowDateTime at 0");
KXVISA_STATIC_ASSERT(offsetof(kxvisaFileTime, dwHighDateTime) == 4, "dwHighDateTime at 4");

/* Copies the value of key in the first section named section of file into
 * value, or the default text when the file cannot be loaded or has no such
 * key there. The status does not tell value and default apart: it is the
 * release status of the service semaphore, VI_SUCCESS in normal operation
 * (VI_ERROR_INV_OBJECT while the library attaches, before the semaphore
 * exists). VI_ERROR_TMO: the semaphore could not be acquired (the library
 * is unloading); the default was delivered. VI_ERROR_FILE_ACCESS: the file
 * exists but is not read - it is not a regular file (a directory, FIFO or
 * device), is larger than 8 MiB, or may not be read by this process; the
 * default was delivered. A missing file gives the default with
 * VI_SUCCESS. VI_ERROR_USER_BUF: a null
 * argument; nothing written.
 * Release form: file, section and key all "" discard the cache; defaultText
 * and value are not touched (they may be null). */
KXVISA_EXPORT ViStatus visaGetIniString(ViConstString file, ViConstString section, ViConstString key,
                                        ViConstString defaultText, ViChar *value);

/* Number queries: the value text's leading decimal number (after white
 * space, with an optional sign; none gives 0; "0x10" gives 0, "12abc" 12),
 * or the default when there is no such key. Values beyond 32 bits are
 * clamped to the 32-bit range; the 16-bit forms keep the low 16 bits of
 * that (70000 gives 4464). Value texts are read up to 79 characters. The
 * result is stored through value when it is not null (and also returned by
 * the 32-bit forms). */
KXVISA_EXPORT ViInt32 visaGetIniLong(ViConstString file, ViConstString section, ViConstString key,
                                     ViInt32 defaultValue, ViInt32 *value);

/* The 16-bit number query: visaGetIniLong's value (or defaultValue), low
 * 16 bits, stored through value when it is not null. */
KXVISA_EXPORT void visaGetIniShort(ViConstString file, ViConstString section, ViConstString key,
                                   ViUInt16 defaultValue, ViUInt16 *value);

/* Index forms: the key is keyBase followed by the index in decimal
 * (Alias, 3 -> "Alias3"). The composed key must fit 127 characters (a base
 * of at most 122 fits every index); a longer one is refused: the number
 * forms deliver the default, visaGetIniIndexString copies the default text
 * into value and returns VI_ERROR_INV_PARAMETER. */
KXVISA_EXPORT ViInt32 visaGetIniIndexLong(ViConstString file, ViConstString section, ViConstString keyBase,
                                          ViUInt16 index, ViInt32 defaultValue, ViInt32 *value);

/* visaGetIniShort of the key keyBase<index>. */
KXVISA_EXPORT void visaGetIniIndexShort(ViConstString file, ViConstString section, ViConstString keyBase,
                                        ViUInt16 index, ViUInt16 defaultValue, ViUInt16 *value);

/* visaGetIniString of the key keyBase<index>; VI_ERROR_INV_PARAMETER, with
 * the default text copied, for a composed key that does not fit. */
KXVISA_EXPORT ViStatus visaGetIniIndexString(ViConstString file, ViConstString section, ViConstString keyBase,
                                             ViUInt16 index, ViConstString defaultText, ViChar *value);

/* Suspends (any value but VI_TRUE) or resumes (VI_TRUE) the change test of
 * the cached file. Calls nest: each suspension is undone by one resumption;
 * the count is not clamped, so an unmatched VI_TRUE also suspends. While
 * suspended, queries use the cache without looking at the file. Status as
 * for visaGetIniString (VI_ERROR_TMO: nothing changed). */
KXVISA_EXPORT ViStatus kxvisaConfigFileCheckUpdates(ViBoolean check);

/* VI_TRUE when file's last-write time differs from *time or the file cannot
 * be found; VI_FALSE when equal. With storeTime, *time is then updated to
 * the current time (all zero for a missing file). With honourSuspension
 * and the change test suspended: VI_FALSE at once. A null file or time
 * gives VI_TRUE. */
KXVISA_EXPORT ViBoolean kxvisaConfigFileUpdated(ViConstString file, ViBoolean storeTime, ViBoolean honourSuspension,
                                                kxvisaFileTime *time);

/* The file's last-write time: VI_SUCCESS, or VI_ERROR_FILE_ACCESS with an
 * all-zero time when the file cannot be found. While the change test is
 * suspended and file is the cached file, the time of the file as last
 * loaded or tested. VI_ERROR_USER_BUF: a null argument. */
KXVISA_EXPORT ViStatus visaGetIniTimestamp(ViConstString file, kxvisaFileTime *time);

/* The framework directory: the registry value "InstDir" (at most 127
 * characters are used; "\VXIpnp" when missing) less one trailing separator,
 * then "\WinCE". The text keeps backslashes; file access reads them as '/'.
 * Computed once per process. VI_SUCCESS; VI_ERROR_USER_BUF for null. */
KXVISA_EXPORT ViStatus visaFrameworkPath(ViChar *path);
/* The framework directory followed by "\KXvisa\visaconf.ini". Computed once
 * per process. VI_SUCCESS; VI_ERROR_USER_BUF for null. */
KXVISA_EXPORT ViStatus visaConfigIniPath(ViChar *path);

KXVISA_END_DECLS

#endif /* KXVISA_CONFIG_H */
