/* libcardstrap.so: installs the driver of the token's USB smart-card reader (class CCID,
 * vendor 0x096E, product 0x0303) through the token vendor's own setup library.
 *
 * Add reads "UpdaterPath" under "SOFTWARE\ORVA\OrvaTokenTool" in the machine-wide settings:
 * the absolute path of a program in the token tool's folder (at most 259 bytes). In that
 * folder it loads CCID/libSetupTool.so by its absolute path and calls its eb_Cardstrap with
 * the path of the driver's setup information file, <folder>CCID/usbccid.inf, and the
 * hardware identifier "USB\Vid_096e&Pid_0303", both zero-terminated UTF-16.
 *
 * Result: what eb_Cardstrap returned, unchanged; 0 without any call when the value is
 * missing, not a string, too long, or not an absolute path, or when the setup library cannot
 * be loaded or lacks the function. The setup library stays loaded after the call. */
#ifndef ORVA_CARDSTRAP_H
#define ORVA_CARDSTRAP_H

#ifdef __cplusplus
extern "C" {
#else
#include <uchar.h>
#endif

int Add(void);

/* The vendor's installation function, as Add calls it. */
typedef int (*PFN_EB_CARDSTRAP)(const char16_t* lpcwsInfPath, const char16_t* lpcwsHardwareId);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_CARDSTRAP_H */
