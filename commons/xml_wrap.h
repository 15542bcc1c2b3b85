// The XML layer in one include: documents, node handles and XPath, and the
// text writer of the result documents.
#pragma once

#include "commons/xml_document.h"
#include "commons/xml_writer.h"
#include "commons/xpath.h"
