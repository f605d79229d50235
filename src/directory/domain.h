// The domain this computer is joined to, its domain controllers, and the
// Kerberos binds to them (SASL GSSAPI with MIT Kerberos).
//
// On Linux a computer is joined to a domain when the Kerberos configuration
// names a default realm and the machine keytab holds the computer's account
// in that realm (a principal "NAME$@REALM"), as realmd/SSSD or a Samba
// member leave it. The machine keytab is the service's credential
// "krb5.keytab" in $CREDENTIALS_DIRECTORY when there is one (the service
// manager hands root's keytab to the service's own user that way), else
// the default keytab (/etc/krb5.keytab or KRB5_KTNAME). Domain controllers come from the DNS SRV records
// _ldap._tcp.dc._msdcs.<domain>.
//
// Callers that need other answers (tests) hand in functions of their own
// in their place (DirectoryEnv, effectiveDirectory). The binds block on
// the network: worker or background threads only.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "directory/ldap_conn.h"

namespace tp {

// The credential file holding the machine keytab
// ($CREDENTIALS_DIRECTORY/krb5.keytab), or "" when there is none (then the
// default keytab is the machine's).
std::string machineKeytabPath();

// The DNS name of the domain this computer is joined to (lower case), or
// "" when it is not joined or anything fails.
std::string joinedDomain();

// The domain controllers of a domain, best first: the SRV targets sorted by
// priority (DNS order among equals, weights unused), each without its
// trailing "."; just the domain name when the look-up fails or finds none.
std::vector<std::string> domainControllers(const std::string& domain);

// A Kerberos (SASL GSSAPI) bind as this computer, with the account from the
// machine keytab, to the service "ldap/<host>" of the connection's host.
// The error carries the LDAP result code when the server answered.
Status bindAsComputer(LdapConnection& conn);

// A Kerberos (SASL GSSAPI) bind as a person of the realm with their
// password. "empty password" at once for an empty one, and a password with
// a NUL byte is refused. The ticket the KDC gave for the password is
// trusted only once a service ticket to this computer's account, got with
// it, opens with the machine keytab's key (so whoever answers in the KDC's
// place cannot sign anyone in); without a machine keytab the bind fails.
// A ticket that does not open is logged (warning).
Status bindAsPerson(LdapConnection& conn, const std::string& realm, const std::string& user,
                    const std::string& password);

}  // namespace tp
