/*
 * Turns DER certificate bytes into display texts and shows them in a three-tab dialog.
 * OrvaDescribeCertificate decodes the bytes once and fills ORVA_CERT_TEXTS from OpenSSL's view of
 * the certificate. The constructor builds the General and Details tabs from those texts. For the
 * Certification path tab it decodes the leaf again, together with the caller's chain certificates.
 * Bytes that do not decode to exactly one certificate give a dialog holding only an error label
 * and the OK button.
 */
#include "app/ORVACertViewDlg.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <openssl/sha.h>

#include <memory>

#include "app/ORVADialogs.h"
#include "certificates/X509Certificate.h"
#include "foundation/ORVAResource.h"
#include "foundation/ResultCodes.h"
#include "foundation/StringConvert.h"
#include "platform/OpenSsl.h"

namespace {

using orva::ossl::BioPtr;

// The certificate in the caller's bytes, or null when they are not exactly one.
std::unique_ptr<CX509Certificate> Decode(const std::vector<uint8_t>& der) {
  // Input that is empty or larger than 1 MiB is rejected before parsing.
  if (der.empty() || der.size() > (1u << 20)) return nullptr;
  auto cert = std::make_unique<CX509Certificate>();
  std::vector<uint8_t> held;
  // Re-encoding the parsed certificate and comparing sizes catches extra data. For example, a
  // 1200-byte certificate followed by 4 stray bytes re-encodes to 1200 bytes, which differs from
  // 1204, so it is refused.
  if (cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())) != ORVA_OK || cert->ToBuffer(held) != ORVA_OK ||
      held.size() != der.size())
    return nullptr;  // trailing bytes: not one certificate
  return cert;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  // Memory-BIO data is not NUL-terminated, so the string is built from the returned length; a
  // length of zero or less gives "".
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The whole name, "C=CN, O=..., CN=...", as the details show it.
std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !name) return {};
  // With these flags the output uses ", " separators and short field names, converts strings to
  // UTF-8 and escapes control characters.
  X509_NAME_print_ex(bio.get(), name, 0,
                     XN_FLAG_SEP_CPLUS_SPC | XN_FLAG_FN_SN | XN_FLAG_DUMP_UNKNOWN_FIELDS |
                         ASN1_STRFLGS_UTF8_CONVERT | ASN1_STRFLGS_ESC_CTRL);
  return BioText(bio.get());
}

std::string SubjectCN(const CX509Certificate& cert) {
  std::string cn;
  // Returns "" when the name has no CN, and callers then fall back to the whole name.
  return cert.get_SubjectName("CN", cn) == ORVA_OK ? cn : std::string();
}

std::string IssuerCN(const CX509Certificate& cert) {
  std::string cn;
  return cert.get_IssuerName("CN", cn) == ORVA_OK ? cn : std::string();
}

bool TimeParts(const ASN1_TIME* t, struct tm& tm) {
  // ASN1_TIME_to_tm returns 1 on success; a null time counts as failure.
  return t && ASN1_TIME_to_tm(t, &tm) == 1;
}

std::string Date(const ASN1_TIME* t) {
  struct tm tm {};
  if (!TimeParts(t, tm)) return {};
  char buf[64];
  // tm_year counts from 1900 and tm_mon from 0, so both are shifted for display.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

std::string DateTime(const ASN1_TIME* t) {
  struct tm tm {};
  if (!TimeParts(t, tm)) return {};
  char buf[80];
  // The fields come from the ASN.1 time, which is UTC, so they are labelled UTC without any
  // conversion.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d UTC", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string ObjectName(const ASN1_OBJECT* obj) {
  int nid = OBJ_obj2nid(obj);
  // OpenSSL's long name is used when it knows the object; an unknown OID falls back to its text
  // form.
  return nid != NID_undef ? std::string(OBJ_nid2ln(nid)) : orva::cert::OidText(obj);
}

}  // namespace

bool OrvaDescribeCertificate(const std::vector<uint8_t>& der, ORVA_CERT_TEXTS& out) {
  std::unique_ptr<CX509Certificate> cert = Decode(der);
  if (!cert) return false;
  const X509* x = cert->get_CertInfo();
  // Resetting the output first means no field from an earlier call survives; fields that cannot be
  // read stay empty.
  out = ORVA_CERT_TEXTS();
  // X509 stores the version zero-based, so a stored 2 is shown as 3.
  out.version = X509_get_version(x) + 1;
  out.subject = NameText(X509_get_subject_name(x));
  out.issuer = NameText(X509_get_issuer_name(x));
  out.subjectCN = SubjectCN(*cert);
  out.issuerCN = IssuerCN(*cert);
  out.notBeforeDate = Date(X509_get0_notBefore(x));
  out.notAfterDate = Date(X509_get0_notAfter(x));
  out.notBefore = DateTime(X509_get0_notBefore(x));
  out.notAfter = DateTime(X509_get0_notAfter(x));
  cert->get_SN(out.serial);
  const X509_ALGOR* alg = nullptr;
  // Passing null for the signature asks only for the algorithm.
  X509_get0_signature(nullptr, &alg, x);
  if (alg) {
    const ASN1_OBJECT* obj = nullptr;
    X509_ALGOR_get0(&obj, nullptr, nullptr, alg);
    out.sigAlg = ObjectName(obj);
  }
  if (orva::cert::ParsedCertPtr parsed = cert->get_Parsed(); parsed && parsed->PublicKey()) {
    EVP_PKEY* key = parsed->PublicKey();
    // The first type that matches names the key; any other type shows as "?".
    const char* kind = EVP_PKEY_is_a(key, "SM2") ? "SM2"
                       : EVP_PKEY_is_a(key, "RSA") ? "RSA"
                       : EVP_PKEY_is_a(key, "EC")  ? "EC"
                                                   : "?";
    out.publicKey = std::string(kind) + " (" + std::to_string(EVP_PKEY_get_bits(key)) + " bits)";
  }
  std::vector<uint8_t> bits;
  if (cert->GetPublicKeyBits(bits) == ORVA_OK) out.publicKeyHex = CStringConvert::HexText(bits.data(), bits.size(), true, ' ');
  unsigned char md[SHA_DIGEST_LENGTH];
  // The thumbprint is taken over the caller's bytes. Decode has already checked that they
  // re-encode to the same length.
  SHA1(der.data(), der.size(), md);
  out.sha1 = CStringConvert::HexText(md, sizeof md);
  for (int i = 0; i < X509_get_ext_count(x); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x, i);
    ORVA_CERT_TEXTS::Ext e;
    e.name = ObjectName(X509_EXTENSION_get_object(ext));
    e.critical = X509_EXTENSION_get_critical(ext) != 0;
    BioPtr bio(BIO_new(BIO_s_mem()));
    // X509V3_EXT_print returns 1 only when it could print the extension.
    if (bio && X509V3_EXT_print(bio.get(), ext, 0, 0) == 1) {
      e.value = BioText(bio.get());
    } else {
      // Clearing the error queue keeps this failure from being seen by later OpenSSL calls.
      orva::ossl::DiscardErrors();  // an extension OpenSSL cannot print is shown as hex
      const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(ext);
      e.value = CStringConvert::HexText(ASN1_STRING_get0_data(data), static_cast<size_t>(ASN1_STRING_length(data)), ' ');
    }
    out.extensions.push_back(std::move(e));
  }
  return true;
}

CORVACertViewDlg::CORVACertViewDlg(const std::vector<uint8_t>& certDer,
                                   const std::vector<std::vector<uint8_t>>& chainDer,
                                   const std::string& strTitle, QWidget* parent)
    : QDialog(parent) {
  setObjectName("dialog116");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowIcon(OrvaAppIcon());
  // An empty title falls back to the caption from the resource table.
  setWindowTitle(strTitle.empty() ? OrvaDlgText(IDD_CERT_VIEW, "caption")
                                  : QString::fromStdString(strTitle));
  // Each widget gets an object name such as "dialog116", "issued_to" or "fields", so findChild can
  // look it up by that name.
  auto T = [](const char* key) { return OrvaDlgText(IDD_CERT_VIEW, key); };
  auto* v = new QVBoxLayout(this);
  ORVA_CERT_TEXTS info;
  m_bValid = OrvaDescribeCertificate(certDer, info);
  // An invalid certificate gets only the error label and the OK button, with no tabs.
  if (!m_bValid) {
    auto* l = new QLabel(OrvaText(IDS_GET_CERT_FAILED));
    l->setObjectName("invalid");
    v->addWidget(l);
  } else {
    auto* tabs = new QTabWidget;
    tabs->setObjectName("tabs");
    // General.
    auto* general = new QWidget;
    general->setObjectName("general");
    auto* g = new QVBoxLayout(general);
    auto* head = new QHBoxLayout;
    auto* icon = new QLabel;
    icon->setPixmap(OrvaAppIcon().pixmap(32, 32));
    head->addWidget(icon);
    auto* title = new QLabel(T("info_title"));
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    head->addWidget(title, 1);
    g->addLayout(head);
    auto* grid = new QGridLayout;
    auto row = [&](int r, const QString& name, const std::string& value, const char* objName) {
      auto* n = new QLabel(name);
      n->setFont(bold);
      auto* val = new QLabel(QString::fromStdString(value));
      val->setObjectName(objName);
      val->setTextFormat(Qt::PlainText);
      val->setWordWrap(true);
      val->setTextInteractionFlags(Qt::TextSelectableByMouse);
      grid->addWidget(n, r, 0, Qt::AlignTop);
      grid->addWidget(val, r, 1);
    };
    // The subject's CN is preferred; without one, the whole subject name is shown.
    row(0, T("issued_to"), info.subjectCN.empty() ? info.subject : info.subjectCN, "issued_to");
    row(1, T("issued_by"), info.issuerCN.empty() ? info.issuer : info.issuerCN, "issued_by");
    grid->setColumnStretch(1, 1);
    g->addLayout(grid);
    // The range text is formatted from the resource string, with the two dates filled in as
    // arguments in the order not-before, not-after.
    auto* validity = new QLabel(QString::fromStdString(FormatResourceText(
        CORVAResource::Instance().DialogText(IDD_CERT_VIEW, "valid_range"),
        {info.notBeforeDate, info.notAfterDate})));
    validity->setObjectName("validity");
    g->addWidget(validity);
    g->addStretch(1);
    tabs->addTab(general, T("tab_general"));

    // Details: every field and extension; the selected one shown in full below.
    auto* details = new QWidget;
    auto* d = new QVBoxLayout(details);
    auto* tree = new QTreeWidget;
    tree->setObjectName("fields");
    tree->setColumnCount(2);
    tree->setHeaderLabels({T("col_field"), T("col_value")});
    tree->setRootIsDecorated(false);
    auto* full = new QPlainTextEdit;
    full->setObjectName("field_value");
    full->setReadOnly(true);
    auto add = [&](const QString& name, const std::string& value) {
      auto* item = new QTreeWidgetItem(tree);
      item->setText(0, name);
      QString text = QString::fromStdString(value);
      // The value column shows the text with whitespace collapsed and cut to 80 characters. The
      // full text is kept under Qt::UserRole for the pane below.
      item->setText(1, text.simplified().left(80));
      item->setData(1, Qt::UserRole, text);
    };
    add(T("version"), "V" + std::to_string(info.version));
    add(T("serial"), info.serial);
    add(T("sig_alg"), info.sigAlg);
    add(T("issuer"), info.issuer);
    add(T("not_before"), info.notBefore);
    add(T("not_after"), info.notAfter);
    add(T("subject"), info.subject);
    add(T("public_key"), info.publicKey + "\n" + info.publicKeyHex);
    for (const auto& e : info.extensions)
      add(QString::fromStdString(e.name) + (e.critical ? " (" + T("critical") + ")" : QString()),
          e.value);
    add(T("thumbprint"), info.sha1);
    tree->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    // Whenever the selection changes, the pane shows the stored full value, or nothing when no
    // item is selected.
    connect(tree, &QTreeWidget::currentItemChanged, full, [full](QTreeWidgetItem* cur) {
      full->setPlainText(cur ? cur->data(1, Qt::UserRole).toString() : QString());
    });
    auto* split = new QSplitter(Qt::Vertical);
    split->addWidget(tree);
    split->addWidget(full);
    split->setStretchFactor(0, 3);
    split->setStretchFactor(1, 1);
    d->addWidget(split);
    tabs->addTab(details, T("tab_details"));

    // Certification path: from the top issuer found down to this certificate.
    auto* path = new QWidget;
    auto* pv = new QVBoxLayout(path);
    auto* chainTree = new QTreeWidget;
    chainTree->setObjectName("chain");
    chainTree->setHeaderHidden(true);
    std::vector<std::unique_ptr<CX509Certificate>> held;
    std::vector<const CX509Certificate*> pool;
    // Chain entries that do not decode are skipped. held owns the decoded certificates, and pool
    // holds raw pointers to them for the path search.
    for (const auto& c : chainDer) {
      if (auto cert = Decode(c)) {
        pool.push_back(cert.get());
        held.push_back(std::move(cert));
      }
    }
    // These same bytes already decoded in OrvaDescribeCertificate, because this branch runs only
    // when that call returned true.
    std::unique_ptr<CX509Certificate> leaf = Decode(certDer);
    std::vector<const CX509Certificate*> chain;
    // complete is false when the path search stops before reaching a top issuer; the warning label
    // below then appears.
    bool complete = CX509Certificate::BuildIssuerPath(*leaf, pool, chain);
    QTreeWidgetItem* parentItem = nullptr;
    // The chain is walked in reverse, so the top issuer becomes the root item and each certificate
    // below it is nested under the one before. The leaf ends up deepest and is selected.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      std::string cn = SubjectCN(**it);
      QString text = QString::fromStdString(cn.empty() ? NameText(X509_get_subject_name((*it)->get_CertInfo())) : cn);
      auto* item = parentItem ? new QTreeWidgetItem(parentItem) : new QTreeWidgetItem(chainTree);
      item->setText(0, text);
      item->setIcon(0, OrvaAppIcon());
      parentItem = item;
    }
    // The items hold only text and icons, so the decoded certificates can be freed when this block
    // ends.
    chainTree->expandAll();
    if (parentItem) chainTree->setCurrentItem(parentItem);
    pv->addWidget(chainTree);
    if (!complete) {
      auto* warn = new QLabel(T("path_incomplete"));
      warn->setObjectName("path_incomplete");
      warn->setWordWrap(true);
      pv->addWidget(warn);
    }
    tabs->addTab(path, T("tab_path"));
    v->addWidget(tabs);
  }
  auto* ok = new QPushButton(OrvaDlgText(IDD_CERT_VIEW, "1"));
  ok->setObjectName("1");
  ok->setDefault(true);
  // OK ends the dialog with result 1.
  connect(ok, &QPushButton::clicked, this, [this] { done(1); });
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  v->addLayout(row);
  resize(520, 560);
}
