// The domain this computer is joined to, its domain controllers, and the
// Kerberos binds to them (SASL GSSAPI with MIT Kerberos).
//
// On Linux a computer is joined to a domain when the Kerberos configuration
// names a default realm and the machine keytab (the default keytab:
// /etc/krb5.keytab or KRB5_KTNAME) holds the computer's account in that
// realm (a principal "NAME$@REALM"), as realmd/SSSD or a Samba member leave
// it. Domain controllers come from the DNS SRV records
// _ldap._tcp.dc._msdcs.<domain>.
//
// joinedDomain and domainControllers go through process-wide hooks that
// tests replace. The binds block on the network: worker or background
// threads only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "directory/ldap_conn.h"

namespace tp {

// The DNS name of the domain this computer is joined to (lower case), or
// "" when it is not joined or anything fails.
std::string joinedDomain();
std::string joinedDomainReal();
// Replaces the joinedDomain hook; nullptr restores the real one.
void setJoinedDomain(std::function<std::string()> fn);

// The domain controllers of a domain, best first: the SRV targets sorted by
// priority (DNS order among equals, weights unused), each without its
// trailing "."; just the domain name when the look-up fails or finds none.
std::vector<std::string> domainControllers(const std::string& domain);
std::vector<std::string> domainControllersReal(const std::string& domain);
// Replaces the look-up hook; nullptr restores the real one.
void setDomainControllers(std::function<std::vector<std::string>(const std::string&)> fn);

// A Kerberos (SASL GSSAPI) bind as this computer, with the account from the
// machine keytab, to the service "ldap/<host>" of the connection's host.
// The error carries the LDAP result code when the server answered.
Status bindAsComputer(LdapConnection& conn);

// A Kerberos (SASL GSSAPI) bind as a person of the realm with their
// password. "empty password" at once for an empty one.
Status bindAsPerson(LdapConnection& conn, const std::string& realm, const std::string& user,
                    const std::string& password);

}  // namespace tp
