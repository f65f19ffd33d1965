#pragma once

#include "platform/NetService.h"

#include <QStringList>

// The IPv4 addresses of a resolved network service as "address:port" texts (dotted decimal, then
// the port in decimal), in the order of the service's addresses. Entries of other families (IPv6
// among them), and entries too short for an IPv4 socket address, are left out; a service that is
// not resolved gives an empty list.
QStringList qmr_ipv4addresses(const NetService &service);
