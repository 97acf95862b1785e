/*
 * Builds the About box: a 64-pixel icon at the top left spanning the three text rows, and beside
 * it three labels whose texts each join two numbered strings from MgrQText. A single OK button
 * across the bottom row accepts the dialog. The labels keep object names so that they can be found
 * by name.
 */
#include "manager/about_form.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

#include "manager/formutil.h"

TAboutBox::TAboutBox(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("AboutBox"));
  setWindowTitle(tr("About"));
  setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);

  auto* icon = new QLabel(this);
  icon->setPixmap(QIcon(QStringLiteral(":/icons/aerdrvmgr.svg")).pixmap(64, 64));
  icon->setAlignment(Qt::AlignTop);
  ProductName = new QLabel(MgrQText(300) + MgrQText(401), this);
  Version = new QLabel(MgrQText(301) + MgrQText(402), this);
  Copyright = new QLabel(MgrQText(302) + MgrQText(403), this);
  ProductName->setObjectName(QStringLiteral("ProductName"));
  Version->setObjectName(QStringLiteral("Version"));
  Copyright->setObjectName(QStringLiteral("Copyright"));

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);

  auto* grid = new QGridLayout(this);
  grid->setHorizontalSpacing(16);
  grid->addWidget(icon, 0, 0, 3, 1);
  grid->addWidget(ProductName, 0, 1);
  grid->addWidget(Version, 1, 1);
  grid->addWidget(Copyright, 2, 1);
  grid->addWidget(buttons, 3, 0, 1, 2);
}
