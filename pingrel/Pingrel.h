/* libpingrel.so: installation, update, uninstallation and run reports of the product, sent
 * by the programs that install, update and remove it.
 *
 * Each call sends one HTTP GET request to the product web site ("ProductSite") and, when
 * that one is not reached, to the update server ("UpdateServer"); both are base URLs in the
 * machine-wide settings, at "/productWeb/versionLog?". The query carries the product code,
 * the event type (1 installation, 2 update, 3 uninstallation, 4 run) and the versions, each
 * value percent-encoded. Each attempt waits at most 3 seconds; the answer is not read, and
 * any HTTP status counts as reached.
 *
 * Result: 1 when one of the two servers answered; 0 when neither did, when neither address
 * is configured, when an argument is null or when a report would exceed 1,023 characters;
 * -1 when the last attempt could not set up its request. The library keeps no state, shows
 * nothing and writes no log. */
#ifndef ORVA_PINGREL_H
#define ORVA_PINGREL_H

#ifdef __cplusplus
extern "C" {
#endif

int SendSetUpMessage(const char* lpcsVersion, const char* lpcsProductCode);
int SendRunMessage(const char* lpcsVersion, const char* lpcsProductCode);
int SendUninstallMessage(const char* lpcsVersion, const char* lpcsProductCode);
int SendUpdateMessage(const char* lpcsOldVersion, const char* lpcsNewVersion, const char* lpcsProductCode);

#ifdef __cplusplus
}
#endif

#endif /* ORVA_PINGREL_H */
