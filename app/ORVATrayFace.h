#pragma once
// What the tray application shows on the desktop: the notification icon with its menu, the
// balloons, the certificate window and the settings dialog. CORVAApplication calls a face
// only on the thread that drains the main loop (the GUI thread when there is a display),
// and the face reports the user's actions back to the application on that same thread.
//
// The Qt face (app/ORVATrayIcon.h) is used on a display; without one the headless face
// stands in: no icon, no windows, and balloons handed to the user-interface layer (which
// records them when a test script is set).
#include <cstdint>
#include <memory>
#include <string>

class CORVATrayFace {
 public:
  virtual ~CORVATrayFace() = default;

  // Adds the notification icon with its tip (and menu 202), or removes it.
  virtual void AddIcon(const std::string& strTip) = 0;
  virtual void RemoveIcon() = 0;

  // Shows a balloon. `ulSerial` names it for the click report; `bClickable` asks the
  // desktop to report a click on it.
  virtual void ShowBalloon(uint32_t ulSerial, uint32_t ulInfoFlags, const std::string& strTitle,
                           const std::string& strText, bool bClickable) = 0;

  // The certificate window: shown (created on first demand) and marked as opened from the
  // tray; hidden; closed and forgotten (its status thread told to stop) before the device
  // manager goes; token list refreshed after a device event.
  virtual void ShowCertWindow() = 0;
  virtual void HideCertWindow() = 0;
  virtual void CloseCertWindow() = 0;
  virtual void RefreshCertWindow() = 0;

  // Dialogs that callers on other threads wait for (PIN entry, consent) are answered with
  // cancel, so that the service can stop.
  virtual void CancelDialogs() = 0;

  // The settings dialog, modal.
  virtual void ShowSettingsDlg() = 0;

  // The address the windows' online-service button and links open.
  virtual void SetOnlineServiceUrl(const std::string& strUrl) = 0;
};

using OrvaTrayFacePtr = std::shared_ptr<CORVATrayFace>;
