// Test helper: adds a PEM certificate to the LocalMachine ROOT store of the Wine prefix it runs in.
// usage: install_root_cert.exe <file.crt>
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Reads the PEM file, decodes it to DER bytes in memory and adds those to the machine-wide ROOT
// store, replacing an equal certificate already there. It returns 0 once the certificate is in, 1
// when reading, opening or adding failed, and 2 for a wrong argument count.
int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fwprintf(stderr, L"usage: install_root_cert <file.crt>\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    DWORD size = 0;
    // A file that could not be opened also ends here, as it leaves the text empty. This first
    // decoding only asks for the size of the DER buffer.
    if (pem.empty() || !CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
        std::fwprintf(stderr, L"cannot read a PEM certificate from %ls\n", argv[1]);
        return 1;
    }
    std::vector<BYTE> der(size);
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (!store) {
        std::fwprintf(stderr, L"cannot open the ROOT store: %lu\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // Taken before the store is closed, since closing may overwrite the thread's last error.
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        std::fwprintf(stderr, L"cannot add the certificate: %lu\n", error);
        return 1;
    }
    return 0;
}
