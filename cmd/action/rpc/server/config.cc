/*
 * Ties the configuration records to the keys of the file, loads them, and works out the address to
 * register. Each Describe builds its table on the first call and returns that same table
 * afterwards. LoadConfig gives out the finished record as shared and constant, and
 * AdvertisedAddress reads such a record without changing it.
 */
#include "cmd/action/rpc/server/config.h"

#include <utility>

#include "platform/config/load.h"
#include "platform/discovery/source.h"

namespace actionserver {

using platform::binding::Field;
using platform::binding::RecordInfo;

namespace {
// Wraps the text as the single entry "json"; the key and its options, such as optional or
// default=, are passed on unparsed.
platform::binding::Tags Json(const char* tag) { return {{"json", tag}}; }
}  // namespace

const RecordInfo& MysqlConf::Describe() {
  static const RecordInfo info{"actionserver.MysqlConf",
                               {
                                   Field<&MysqlConf::DataSource>("DataSource", Json("DataSource")),
                               }};
  return info;
}

const RecordInfo& EtcdConf::Describe() {
  // CertKeyFile and CACertFile refer to CertFile by name inside their tags, so renaming that key
  // means changing those two as well.
  static const RecordInfo info{
      "actionserver.EtcdConf",
      {
          Field<&EtcdConf::Hosts>("Hosts", Json("Hosts")),
          Field<&EtcdConf::Key>("Key", Json("Key")),
          Field<&EtcdConf::User>("User", Json("User,optional")),
          Field<&EtcdConf::Pass>("Pass", Json("Pass,optional")),
          Field<&EtcdConf::CertFile>("CertFile", Json("CertFile,optional")),
          Field<&EtcdConf::CertKeyFile>("CertKeyFile", Json("CertKeyFile,optional=CertFile")),
          Field<&EtcdConf::CACertFile>("CACertFile", Json("CACertFile,optional=CertFile")),
          Field<&EtcdConf::InsecureSkipVerify>("InsecureSkipVerify",
                                               Json("InsecureSkipVerify,optional")),
      }};
  return info;
}

const RecordInfo& RpcServerConf::Describe() {
  // The defaults for Name and MaxRows stand only in these tags. A record built by hand starts with
  // an empty Name and with MaxRows 0, which is outside the range given here.
  static const RecordInfo info{
      "actionserver.RpcServerConf",
      {
          Field<&RpcServerConf::Name>("Name", Json("Name,default=action.rpc")),
          Field<&RpcServerConf::ListenOn>("ListenOn", Json("ListenOn")),
          Field<&RpcServerConf::AdvertiseAddr>("AdvertiseAddr", Json("AdvertiseAddr,optional")),
          // Bound from an empty object when absent, so the log takes its defaults.
          Field<&RpcServerConf::Log>("Log", Json("Log")),
          Field<&RpcServerConf::Mysql>("Mysql", Json("Mysql")),
          Field<&RpcServerConf::Etcd>("Etcd", Json("Etcd,optional")),
          Field<&RpcServerConf::MaxRows>("MaxRows", Json("MaxRows,default=1000,range=[1:100000]")),
      }};
  return info;
}

platform::Result<std::string> AdvertisedAddress(const RpcServerConf& conf) {
  auto hp = platform::discovery::SplitHostPort(conf.ListenOn, "");
  if (!hp) return platform::Error::Wrap(hp.error(), "ListenOn: " + hp.error().Text());
  if (hp->host != "0.0.0.0" && hp->host != "::") return conf.ListenOn;
  if (conf.AdvertiseAddr.empty()) {
    return platform::Error::New("ListenOn " + conf.ListenOn +
                                " listens on every interface: set AdvertiseAddr to the "
                                "address callers dial");
  }
  // Returned as written: the port of ListenOn is not added, so AdvertiseAddr has to carry its own.
  return conf.AdvertiseAddr;
}

platform::Result<std::shared_ptr<const RpcServerConf>> LoadConfig(const std::string& path) {
  auto c = std::make_shared<RpcServerConf>();
  if (platform::Error err = platform::config::Load(path, *c)) return err;
  // Must follow the load, which is what fills Name.
  if (c->Log.ServiceName.empty()) c->Log.ServiceName = c->Name;
  return std::shared_ptr<const RpcServerConf>(std::move(c));
}

}  // namespace actionserver
